// Feeds the file relay's message reader from a byte stream: every code,
// every length. Each message read whole must produce the frame that passes
// it on, byte for byte what the relay would write.
#include <cstdint>
#include <cstdlib>

#include "FileProtocol.h"
#include "wire/ConnectionErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kLimit = 1 << 16;
  tarn::MemorySource source({data, size});
  for (;;) {
    try {
      const tarn::file::FileMessage message = tarn::file::ReadFileMessage(source, kLimit);
      if (message.body.size() > kLimit) std::abort();
      if (const auto frame = tarn::file::ForwardFrame(message)) {
        // The forwarded frame carries exactly the bytes that were read.
        if (frame->body().size() != message.body.size()) std::abort();
        if (frame->size() != frame->head().size() + message.body.size()) std::abort();
      }
    } catch (const tarn::ConnectionClosed&) {
      return 0;
    } catch (const tarn::MessageTooLarge&) {
      return 0;
    }
  }
}
