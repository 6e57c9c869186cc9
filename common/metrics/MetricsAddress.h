// METRICS_ADDRESS as the exporter takes it: an IPv4 address and a port,
// "127.0.0.1:9107". Parsing only, no I/O.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct MetricsAddress {
  std::string host;  // dotted IPv4, as written ("127.0.0.1")
  int port = 0;      // 0 to 65535; 0: the system picks a free port

  // "HOST:PORT", as a listener takes it.
  std::string ToString() const { return host + ':' + std::to_string(port); }
  // True when HOST is in 127.0.0.0/8, which only this machine can reach.
  bool IsLoopback() const;
};

// Reads "HOST:PORT": HOST a dotted IPv4 address, PORT a whole number from 0
// to 65535 in digits only. Spaces around the whole text are ignored. Nothing
// for anything else (a name, an IPv6 address, a port alone, a missing or
// out-of-range port).
std::optional<MetricsAddress> ParseMetricsAddress(std::string_view text);

}  // namespace tarn
