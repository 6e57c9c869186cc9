// What became of the opening line of a pair of log lines (a connection's
// connect line, whose disconnect line follows it): its closing line shares
// its fate, so the log holds as many of one as of the other.
#pragma once

#include <cstdint>

namespace tarn {

enum class LogPair : std::uint8_t {
  kNone,               // no opening line yet
  kLogged,             // logged: the closing line is logged too
  kLeftOutByAddress,   // left out by its address's budget: so is the closing line
  kLeftOutByCeiling,   // left out by the ceiling for all lines: so is the closing line
};

}  // namespace tarn
