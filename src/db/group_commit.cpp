#include "db/group_commit.hpp"

#include <cassert>

#include "text/ascii.hpp"

namespace db::group_commit {

bool groupable(std::string_view sql) noexcept {
  const std::size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  sql.remove_prefix(start);
  for (std::string_view keyword : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (sql.size() <= keyword.size() || !text::iequals(sql.substr(0, keyword.size()), keyword)) {
      continue;
    }
    const char next = sql[keyword.size()];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return true;
  }
  return false;
}

// ---------------------------------------------------------------- Queue

Queue::Arrival Queue::arrive(bool alone) {
  const Ticket ticket = first_ + alone_.size();
  alone_.push_back(alone);
  const bool lead = !leading_ && alone_.size() == 1;
  if (lead) leading_ = true;
  return {ticket, lead};
}

Queue::Group Queue::take() {
  assert(leading_ && !alone_.empty());
  std::size_t size = 1;
  if (!alone_.front()) {
    while (size < alone_.size() && size < group_limit && !alone_[size]) ++size;
  }
  return {first_, size};
}

std::optional<Queue::Ticket> Queue::ended(std::size_t answered) {
  assert(answered <= alone_.size());
  alone_.erase(alone_.begin(), alone_.begin() + static_cast<std::ptrdiff_t>(answered));
  first_ += answered;
  leading_ = !alone_.empty();
  if (!leading_) return std::nullopt;
  return first_;
}

// ----------------------------------------------------------- one member

MemberEnd end_member(WriteScope scope, bool succeeded, bool deferred) noexcept {
  MemberEnd end;
  end.fails_at_commit = succeeded && deferred;
  // Alone, a failed statement keeps what the database keeps of it; a failed
  // transaction keeps nothing. A deferred violation must not reach the
  // shared COMMIT.
  end.roll_back = deferred || (!succeeded && scope == WriteScope::Transaction);
  return end;
}

// ------------------------------------------------------------------ Run

Run::Run(std::size_t size) : phase_(size == 1 ? Phase::alone : Phase::begin), members_(size) {
  assert(size > 0);
}

Run::Step Run::next() const {
  switch (phase_) {
    case Phase::alone: return Alone{};
    case Phase::begin: return Begin{};
    case Phase::members: return Member{current_};
    case Phase::commit: return Commit{};
    case Phase::done: return Done{};
  }
  return Done{};
}

std::size_t Run::pending_from(std::size_t from) const noexcept {
  while (from < members_.size() && members_[from].ended) ++from;
  return from;
}

void Run::fail_pending(const Error& error) {
  for (Slot& m : members_) {
    if (!m.ended) m.answer = std::unexpected(error);
  }
}

void Run::ran_alone(Result<void> answer) {
  members_[0].answer = std::move(answer);
  phase_ = Phase::done;
}

void Run::begun(const Result<void>& begun) {
  if (!begun) {
    fail_pending(begun.error());
    phase_ = Phase::done;
    return;
  }
  current_ = pending_from(0);
  phase_ = current_ < members_.size() ? Phase::members : Phase::done;
}

void Run::member_ran(Result<void> answer, bool transaction_ended) {
  members_[current_].answer = std::move(answer);
  if (transaction_ended) {
    // The members before this one lost their work with the transaction; they
    // run again in a fresh one, without it.
    members_[current_].ended = true;
    phase_ = pending_from(0) < members_.size() ? Phase::begin : Phase::done;
    return;
  }
  current_ = pending_from(current_ + 1);
  if (current_ == members_.size()) phase_ = Phase::commit;
}

void Run::committed(const Result<void>& committed) {
  if (!committed) {
    for (Slot& m : members_) {
      if (!m.ended && m.answer) m.answer = std::unexpected(committed.error());
    }
  }
  phase_ = Phase::done;
}

Result<void> Run::take_answer(std::size_t index) {
  assert(phase_ == Phase::done);
  return std::move(members_[index].answer);
}

}  // namespace db::group_commit
