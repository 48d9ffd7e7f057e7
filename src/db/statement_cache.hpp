#pragma once

// The prepared statements one connection keeps, keyed by their SQL text (or
// by any name the backend gives them), least recently used first out.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace db {

// Holds at most `capacity` handles. A handle is whatever the client library
// needs to run the statement again (a statement object, or nothing at all when
// the name is the handle); destroying it releases the statement.
template <class Handle>
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The handle kept under `key`, now the most recently used; nullptr when
  // there is none.
  Handle* find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  bool contains(std::string_view key) const { return index_.contains(key); }

  // Keeps `handle` under `key` (which must not be kept yet) as the most
  // recently used; past the capacity the least recently used one goes, never
  // the one just added.
  Handle& add(std::string key, Handle handle) {
    entries_.emplace_front(std::move(key), std::move(handle));
    index_.emplace(entries_.front().first, entries_.begin());
    if (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return entries_.front().second;
  }

  void erase(std::string_view key) {
    if (auto it = index_.find(key); it != index_.end()) {
      const auto entry = it->second;
      index_.erase(it);
      entries_.erase(entry);
    }
  }

  // Releases every handle, most recently used first.
  void clear() {
    index_.clear();
    entries_.clear();
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::pair<std::string, Handle>> entries_;  // most recently used first
  std::unordered_map<std::string_view, typename decltype(entries_)::iterator> index_;
};

}  // namespace db
