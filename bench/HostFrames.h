// Reading a host's screen frames as a viewer, in the fan-out scenarios.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ControlProtocol.h"
#include "Payloads.h"
#include "ServerPeer.h"
#include "StreamHash.h"

namespace tarn::bench {

// Reads host frame `sequence` (CMD_HOST_BROADCAST_B carrying one of
// `payloads`) and checks its place and every byte; throws
// std::runtime_error when it came out of order or damaged.
inline void ReceiveHostFrame(ServerPeer& viewer, const PayloadSet& payloads, std::int32_t sequence) {
  const FrameHeader header = viewer.ExpectHeader(control::CMD_HOST_BROADCAST_B);
  if (header.Param1 != sequence || header.Param2 != static_cast<std::int32_t>(payloads.bytes())) {
    throw std::runtime_error("frame " + std::to_string(header.Param1) + " came where " + std::to_string(sequence) +
                             " was due");
  }
  StreamHash hash;
  viewer.reader().Consume(payloads.bytes(),
                          [&hash](const std::uint8_t* data, std::size_t size) { hash.Update(data, size); });
  if (hash.Final() != payloads.HashFor(sequence)) {
    throw std::runtime_error("frame " + std::to_string(sequence) + " arrived damaged (checksum)");
  }
}

}  // namespace tarn::bench
