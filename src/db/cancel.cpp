#include "db/cancel.hpp"

#include <system_error>
#include <utility>

namespace db {

Cancel::~Cancel() {
  // A Running joins its interrupt before it lets go; this is for one that
  // never let go (a thread that died with it).
  if (interrupting_.joinable()) interrupting_.join();
}

void Cancel::request() {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  if (interrupt_ == nullptr) return;
  // The interrupt runs on a thread of its own, so that the one asking (an
  // I/O thread) never waits for a server; the statement's end joins it
  // before the interrupt (held by its Running) goes.
  Interrupt* interrupt = std::exchange(interrupt_, nullptr);
  try {
    interrupting_ = std::thread([interrupt] { (*interrupt)(); });
  } catch (const std::system_error&) {
    (*interrupt)();  // no thread to be had: interrupt from here
  }
}

bool Cancel::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

Cancel::Running::Running(Cancel* cancel, Interrupt interrupt)
    : cancel_(cancel), interrupt_(std::move(interrupt)) {
  if (cancel_ == nullptr) return;
  std::lock_guard lock(cancel_->mutex_);
  stopped_before_ = cancel_->requested_;
  if (!stopped_before_) cancel_->interrupt_ = &interrupt_;
}

Cancel::Running::~Running() {
  if (cancel_ == nullptr) return;
  std::thread interrupting;
  {
    std::lock_guard lock(cancel_->mutex_);
    cancel_->interrupt_ = nullptr;
    interrupting = std::move(cancel_->interrupting_);
  }
  // The interrupt reached the statement (or found it ended) once it has
  // returned; only then may the connection run anything else.
  if (interrupting.joinable()) interrupting.join();
}

}  // namespace db
