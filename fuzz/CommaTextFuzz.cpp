// The comma-text splitter and the integer reads on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CommaText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const std::string& item : tarn::SplitCommaText(text)) {
    total += item.size();
    // An item read as an integer reads back the same from its decimal form.
    if (const auto value = tarn::ReadInteger(item)) {
      if (tarn::ReadInteger(std::to_string(*value)) != value) std::abort();
    }
  }
  if (total > size) std::abort();  // items never hold more than the text
  if (const auto port = tarn::ReadPortText(text)) {
    if (tarn::PortOrDefault(text, 1) != *port) std::abort();
  }
  return 0;
}
