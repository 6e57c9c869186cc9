// The login text's conversion from the clients' code page (CP949) to UTF-8:
// any bytes either convert to well-formed UTF-8 or are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CodePage.h"
#include "CommaText.h"

namespace {

bool IsWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarn::CodePageDecoder decoder("CP949");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& item : tarn::SplitCommaText(text)) {
    if (const auto utf8 = decoder.ToUtf8(item); utf8 && !IsWellFormedUtf8(*utf8)) std::abort();
  }
  return 0;
}
