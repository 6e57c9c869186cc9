// The console as a program starts it from its settings: CONSOLE_ADDRESS
// (empty: no console), CONSOLE_CERT and CONSOLE_KEY (TLS), CONSOLE_PLAIN_HTTP
// (plain HTTP on an address other than loopback), CONSOLE_SESSION_IDLE_SECONDS
// and the accounts' store.
//
// Thread safety: construct and destroy on the thread that owns the relay.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "console/ConsoleAccounts.h"
#include "console/ConsoleSite.h"
#include "console/LogTail.h"
#include "metrics/TlsContext.h"

namespace tarn {

struct ConsoleSettings {
  std::string address;        // CONSOLE_ADDRESS, "127.0.0.1:8780"; empty: off
  std::string cert, key;      // CONSOLE_CERT, CONSOLE_KEY: PEM files; both or neither
  bool plain_http = false;    // CONSOLE_PLAIN_HTTP: allows plain HTTP beyond loopback
  std::chrono::seconds session_idle{900};  // CONSOLE_SESSION_IDLE_SECONDS
  std::string accounts;       // the accounts' store: a SQLite file or a PostgreSQL location
};

// A running console: its TLS context, its accounts and its site, torn down
// in that order's reverse.
class ConsoleService {
 public:
  ConsoleService(const ConsoleSettings& settings, std::unique_ptr<TlsContext> tls, LogTail& log, ConsoleHooks hooks);
  // The URL it serves: "https://127.0.0.1:8780/".
  std::string Url() const { return url_; }
  int Port() const { return site_->Port(); }

 private:
  std::unique_ptr<TlsContext> tls_;
  ConsoleAccounts accounts_;
  std::string url_;
  std::unique_ptr<ConsoleSite> site_;  // last: its thread uses the members above
};

// Starts the console when `settings.address` is set, saying "console:
// https://HOST:PORT/" on `notes`. Returns nothing when the address is empty,
// and nothing with one line on `notes` saying why ("console: ...; console
// off") when it cannot start: the address is not HOST:PORT, only one of
// CONSOLE_CERT and CONSOLE_KEY is set or they cannot be used, the address is
// not loopback and neither TLS nor CONSOLE_PLAIN_HTTP is set, the accounts'
// store cannot be opened (a PostgreSQL one is connected at the first sign-in), or the port cannot be listened on. Plain HTTP beyond
// loopback starts with a warning line. Never throws; the relay runs on.
std::unique_ptr<ConsoleService> StartConsole(const ConsoleSettings& settings, LogTail& log, ConsoleHooks hooks,
                                             std::ostream& notes);

}  // namespace tarn
