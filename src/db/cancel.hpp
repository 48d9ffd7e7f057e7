#pragma once

// Stopping a read whose answer nobody waits for any more. The request and
// the job share one `Cancel`: the request asks for the stop from its own
// thread, and the connection that runs the job's statement registers, for
// as long as that statement runs, how its backend stops it (an interrupt of
// the library, a cancel request to the server). A stop asked before the
// statement starts keeps it from starting; one asked after it ended does
// nothing, so no stop ever reaches a later statement of the connection.

#include <functional>
#include <mutex>
#include <thread>

namespace db {

// What a statement stopped before it started reports.
inline constexpr const char* cancelled_message = "statement cancelled: its caller has gone";

class Cancel {
 public:
  // Stops the running statement of one backend. Called at most once, on a
  // thread of its own, while the statement runs: it may block (a backend
  // that has to reach its server does).
  using Interrupt = std::move_only_function<void()>;

  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel();

  // Asks the work to stop. Never blocks; more than one call is one.
  void request();
  bool requested() const;

  // Held by a connection around the one statement it runs for the work, on
  // the thread that runs it. While it is held, a request interrupts the
  // statement; its end waits for an interrupt under way, so that none
  // outlives the statement it was meant for.
  class Running {
   public:
    // `cancel` may be null: nothing stops the statement then.
    Running(Cancel* cancel, Interrupt interrupt);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // True when the stop was asked before the statement began: the
    // connection then does not start it.
    bool stopped_before() const noexcept { return stopped_before_; }

   private:
    Cancel* cancel_;
    Interrupt interrupt_;
    bool stopped_before_ = false;
  };

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  Interrupt* interrupt_ = nullptr;  // the running statement's, while it runs
  std::thread interrupting_;        // the interrupt under way, joined by the statement's end
};

}  // namespace db
