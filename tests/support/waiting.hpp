#pragma once

// Waiting in tests for work that finishes on another thread.

#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "error.hpp"

namespace support {

// Starts an operation that reports its Result<T> through a callback, and
// waits for that result. `start` receives the callback.
template <class T, class Start>
Result<T> wait_for(Start start) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  start([p = std::move(promise)](Result<T> r) mutable { p.set_value(std::move(r)); });
  return future.get();
}

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace support
