/*
 * Turns the console's settings into a running service, or into one line on the notes stream when
 * anything throws. StartConsole checks the settings first, then builds the ConsoleService, whose
 * constructor parses the address again and opens the site over its own TLS context and accounts.
 */
#include "console/ConsoleStart.h"

#include <stdexcept>

#include "metrics/MetricsAddress.h"

namespace tarn {

ConsoleService::ConsoleService(const ConsoleSettings& settings, std::unique_ptr<TlsContext> tls, LogTail& log,
                               ConsoleHooks hooks)
    : tls_(std::move(tls)), accounts_(settings.accounts) {
  const std::optional<MetricsAddress> address = ParseMetricsAddress(settings.address);
  if (!address) throw std::runtime_error("CONSOLE_ADDRESS '" + settings.address + "' is not HOST:PORT");
  // The site borrows the context and accounts_, so both are initialised before this body runs.
  site_ = std::make_unique<ConsoleSite>(*address, tls_.get(), accounts_, log, std::move(hooks),
                                        ConsoleOptions{.session_idle = settings.session_idle});
  // The port comes from the listening site, so this must follow its construction.
  url_ = std::string(tls_ ? "https://" : "http://") + address->host + ':' + std::to_string(site_->Port()) + '/';
}

std::unique_ptr<ConsoleService> StartConsole(const ConsoleSettings& settings, LogTail& log, ConsoleHooks hooks,
                                             std::ostream& notes) {
  if (settings.address.empty()) return nullptr;
  try {
    const std::optional<MetricsAddress> address = ParseMetricsAddress(settings.address);
    if (!address) {
      throw std::runtime_error("CONSOLE_ADDRESS '" + settings.address + "' is not an IPv4 HOST:PORT");
    }
    // A certificate without a key gives false != true and is refused; both empty means no TLS.
    if (settings.cert.empty() != settings.key.empty()) {
      throw std::runtime_error("CONSOLE_CERT and CONSOLE_KEY go together: set both or neither");
    }
    std::unique_ptr<TlsContext> tls;
    if (!settings.cert.empty()) tls = std::make_unique<TlsContext>(settings.cert, settings.key);
    // Refused before the service exists, so no port is opened for it.
    if (!tls && !address->IsLoopback() && !settings.plain_http) {
      throw std::runtime_error("CONSOLE_ADDRESS " + settings.address +
                               " is reachable from other machines: set CONSOLE_CERT and CONSOLE_KEY for TLS "
                               "(or CONSOLE_PLAIN_HTTP=1 to allow plain HTTP)");
    }
    auto service = std::make_unique<ConsoleService>(settings, std::move(tls), log, std::move(hooks));
    notes << "console: " << service->Url() << '\n';
    if (!address->IsLoopback() && service->Url().starts_with("http:")) {
      notes << "console: warning: plain HTTP on " << settings.address
            << ": passwords and sessions cross the network unencrypted (CONSOLE_PLAIN_HTTP=1)\n";
    }
    return service;
  } catch (const std::exception& error) {
    notes << "console: " << error.what() << "; console off\n";
    return nullptr;
  }
}

}  // namespace tarn
