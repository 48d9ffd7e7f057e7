#include "mcp/answer.hpp"

#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/runner.hpp"

namespace mcp {

namespace {

namespace asio = boost::asio;

// Runs the database work of `pending` and resumes the caller, on its own
// executor, once what the database returned is in `pending`: the work
// finishes on a database thread (or at once, when nothing is connected), so
// the completion carries that executor and always posts there. The answer is
// then shaped on the caller's executor while the database thread serves its
// next job. The work starts in `span`, and so runs in it (db::Pool::submit).
template <class Token>
auto async_run(const db::Database& database, Pending& pending, const logging::Span& span,
               Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&database, &pending, &span](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        const logging::SpanScope scope(span);
        run(database, pending, [handler = std::move(handler), guard = std::move(guard)]() mutable {
          auto executor = guard.get_executor();
          asio::post(executor, std::move(handler));
          guard.reset();
        });
      },
      token);
}

// Ends the watch however the wait ends.
struct Watching {
  Watch* watch = nullptr;
  ~Watching() {
    if (watch != nullptr) watch->unwatch();
  }
};

Replied replied(Answered&& answered) {
  return std::visit(overloaded{
                        [](Accepted a) { return Replied(a); },
                        [](Response&& r) { return Replied(Reply(std::move(r.body))); },
                        [](DecodeFailure&& f) { return Replied(std::move(f)); },
                    },
                    std::move(answered));
}

}  // namespace

// g++ 12 reports a mismatched new and delete on this coroutine's frame,
// which asio's frame allocator news and deletes with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Replied> answer(const AppState& state, std::string_view body,
                                const logging::Span& span, Watch* watch) {
  // What is logged while the call is decided, and while its answer is
  // shaped, belongs to the request. A scope never lasts over a suspension:
  // the thread goes on to other work meanwhile.
  Outcome outcome = [&] {
    const logging::SpanScope scope(span);
    return begin(state, body);
  }();
  auto* pending = std::get_if<Pending>(&outcome);
  if (pending == nullptr) co_return replied(std::move(std::get<Answered>(outcome)));
  {
    Watching watching;
    if (watch != nullptr) {
      if (auto cancel = cancel_handle(*pending)) {
        watch->watch(std::move(cancel));
        watching.watch = watch;
      }
    }
    co_await async_run(state.database, *pending, span, asio::use_awaitable);
  }
  co_return [&] {
    const logging::SpanScope scope(span);
    return Replied(complete(state, std::move(*pending)));
  }();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace mcp
