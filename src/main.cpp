// quarrow: MCP tools over one SQL database, served over HTTP with Basic auth.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include <fmt/core.h>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "mcp/state.hpp"
#include "memory/heap.hpp"

namespace {

// Start-up in its fixed order; any failure ends it before a socket exists.
Result<void> run() {
  auto config = config::Config::from_env();
  if (!config) return fail(std::move(config.error()));

  auto filter = logging::Filter::parse(config->log_level);
  if (!filter) return fail(std::move(filter.error()));
  logging::install(std::move(*filter));

  auto database = db::Database::connect(config->database_url);
  if (!database) return fail(std::move(database.error()));
  auto catalog = db::inspect_blocking(*database);
  if (!catalog) return fail(std::move(catalog.error()));

  auto credentials = auth::Credentials::make(std::move(config->basic_auth_username),
                                             std::move(config->basic_auth_password));
  mcp::AppState state{*database, std::make_shared<mcp::SharedCatalog>(std::move(*catalog))};
  http::Routes routes{std::move(state), credentials};

  // From here on a SIGINT means a clean shutdown, even before the listener
  // is bound.
  http::install_interrupt_handler();

  // the configured address, so port 0 shows as 0
  const std::string address = config->bind_address.to_string();
  logging::info("quarrow", "quarrow listening", {{"address", address}});
  fmt::print(stderr, "MCP Basic Auth credentials: username={} password={}\n", credentials.username,
             credentials.password_generated ? std::string_view(credentials.password)
                                            : std::string_view("********"));
  std::fflush(stderr);

  return http::serve(config->bind_address, std::move(routes), http::client_bounds);
}

// Every connection takes a descriptor, and the soft limit a service starts
// with is often 1,024: it is raised to the hard limit. Nothing is said when
// that cannot be done.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void report(const Error& e) {
  std::string text = "Error: " + e.message + "\n";
  std::vector<const Error*> causes;
  for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) causes.push_back(c);
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    if (causes.size() == 1) {
      text += "    " + causes.front()->message + "\n";
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i)
        text += fmt::format("{:>5}: {}\n", i, causes[i]->message);
    }
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  // before any other thread: how the heap keeps and hands back memory
  memory::configure_heap();
  // a closed stdout or socket must show up as a write error, not end the process
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  auto result = run();
  if (!result) {
    report(result.error());
    return 1;
  }
  return 0;
}
