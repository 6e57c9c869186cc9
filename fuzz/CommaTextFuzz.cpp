// The comma-text splitter and the integer reads on any bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/CommaText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  const std::vector<std::string> items = tarn::SplitCommaText(text, SIZE_MAX);
  // A bounded split gives the first items of the whole one, no more.
  for (std::size_t max_items : {std::size_t{1}, std::size_t{2}}) {
    const std::vector<std::string> first = tarn::SplitCommaText(text, max_items);
    if (first.size() != std::min(max_items, items.size())) std::abort();
    if (!std::equal(first.begin(), first.end(), items.begin())) std::abort();
  }
  for (const std::string& item : items) {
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
