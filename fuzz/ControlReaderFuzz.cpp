// Feeds the control relay's message reader from a byte stream: every code,
// every length. The reader must take whole messages one after another and
// fail only by running out of bytes or meeting a length above its bound.
#include <cstdint>
#include <cstdlib>

#include "ControlProtocol.h"
#include "wire/ConnectionErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kLimit = 1 << 16;
  tarn::MemorySource source({data, size});
  for (;;) {
    const std::size_t before = source.Offset();
    try {
      const tarn::control::ControlMessage message = tarn::control::ReadControlMessage(source, kLimit);
      const std::size_t consumed = source.Offset() - before;
      // A message is its header, maybe Param3, maybe a body of the length it announced.
      const std::size_t extra = consumed - tarn::kHeaderBytes - message.body.size();
      if (extra != 0 && extra != tarn::kIntBytes) std::abort();
      if (message.body.size() > kLimit) std::abort();
    } catch (const tarn::ConnectionClosed&) {
      return 0;
    } catch (const tarn::MessageTooLarge&) {
      return 0;
    }
  }
}
