/*
 * Validates UTF-8 and renders outside text for the log. PrintableText asks IsWellFormedUtf8 about
 * the whole text first, because the answer decides both where it may cut and which bytes it
 * escapes.
 */
#include "Utf8.h"

#include <algorithm>

namespace tarn {

bool IsWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t trailing = 0;
    // Only the first trailing byte has a range that depends on the lead: after E0 or F0 a lower
    // one would be overlong, after ED a higher one a surrogate, after F4 a higher one beyond
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i is below size() here, so the subtraction cannot wrap.
    if (text.size() - i - 1 < trailing) return false;
    const auto first = static_cast<unsigned char>(text[i + 1]);
    if (first < low || first > high) return false;
    for (std::size_t k = 2; k <= trailing; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += 1 + trailing;
  }
  return true;
}

std::string PrintableText(std::string_view text, std::size_t max_bytes) {
  const bool utf8 = IsWellFormedUtf8(text);
  // For the bytes 61 C3 A9 and a maximum of 2, the cut would fall before A9, so it moves back to 1
  // and the result is "a...". The limit counts input bytes: an escaped one takes four in the
  // output.
  std::size_t end = std::min(text.size(), max_bytes);
  // Never cut a character in two.
  while (utf8 && end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string printable;
  printable.reserve(end + 8);
  for (const char c : text.substr(0, end)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      printable += "\\x";
      printable += kHex[byte >> 4];
      printable += kHex[byte & 0x0F];
    } else {
      printable += c;
    }
  }
  if (end < text.size()) printable += "...";
  return printable;
}

}  // namespace tarn
