// The login text's conversion from the clients' code page (CP949) to UTF-8:
// any bytes either convert to well-formed UTF-8 or are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Utf8.h"
#include "CodePage.h"
#include "wire/CommaText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarn::CodePageDecoder decoder("CP949");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& item : tarn::SplitCommaText(text, 2)) {
    if (const auto utf8 = decoder.ToUtf8(item); utf8 && !tarn::IsWellFormedUtf8(*utf8)) std::abort();
  }
  return 0;
}
