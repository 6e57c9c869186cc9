/*
 * Reads and checks the address the metrics endpoint listens on, giving nothing for text that does
 * not fit; the host is tested with inet_pton but kept as written.
 */
#include "metrics/MetricsAddress.h"

#include <arpa/inet.h>

#include <cctype>

namespace tarn {
namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A port in digits only, at most five of them, up to 65535.
std::optional<int> ParsePort(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow an int before it is compared
  // with 65535.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    port = port * 10 + (digit - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

bool MetricsAddress::IsLoopback() const {
  in_addr parsed{};
  return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

std::optional<MetricsAddress> ParseMetricsAddress(std::string_view text) {
  text = Trimmed(text);
  // Splitting at the last colon leaves any earlier one in the host, where inet_pton refuses it:
  // "::1:9107" gives the host "::1" and so nothing.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
  const std::optional<int> port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return MetricsAddress{host, *port};
}

}  // namespace tarn
