#include "base/Utf8.h"

#include <algorithm>

namespace tarn {
namespace {

struct CodePointRange {
  char32_t first, last;
};

// What a log line must not carry raw although it is valid UTF-8: nothing of
// it shows, and some of it ends a line (NEL, U+2028, U+2029) or reverses the
// text after it (U+202E). The C1 controls, the line and paragraph separators
// (categories Zl, Zp) and every format character of category Cf as of
// Unicode 15. Sorted, so that a look-up can stop early; a character added
// to Unicode's Cf later is added here.
constexpr CodePointRange kHiddenCharacters[] = {
    {0x0080, 0x009F},    // C1 controls (U+0085 NEL ends a line in some viewers)
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark (bidirectional)
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero width space, non-joiner, joiner; LRM, RLM
    {0x2028, 0x202E},    // line and paragraph separators; LRE, RLE, PDF, LRO, RLO
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // LRI, RLI, FSI, PDI; deprecated format characters
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation anchor, separator, terminator
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
};

constexpr char kHex[] = "0123456789ABCDEF";

// The code point of the well-formed character of `length` bytes at `at`.
char32_t DecodeAt(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return code_point;
}

// Bytes of the character whose well-formed lead byte is `lead`.
std::size_t CharacterLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// The escape of `code_point`: a backslash, "u{", its hex digits (at least
// four) and "}".
void AppendCodePointEscape(std::string& out, char32_t code_point) {
  out += "\\u{";
  int digits = 4;
  while (digits < 6 && (code_point >> (4 * digits)) != 0) ++digits;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code_point >> shift) & 0x0F];
  out += '}';
}

}  // namespace

bool IsHiddenCharacter(char32_t code_point) {
  for (const CodePointRange& range : kHiddenCharacters) {
    if (code_point < range.first) return false;
    if (code_point <= range.last) return true;
  }
  return false;
}

bool IsWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t trailing = 0;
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
  std::size_t end = std::min(text.size(), max_bytes);
  // Never cut a character in two.
  while (utf8 && end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string printable;
  printable.reserve(end + 8);
  std::size_t at = 0;
  while (at < end) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
      AppendByteEscape(printable, byte);
      ++at;
      continue;
    }
    const std::size_t length = utf8 ? CharacterLength(byte) : 1;
    if (length > 1 && IsHiddenCharacter(DecodeAt(text, at, length))) {
      AppendCodePointEscape(printable, DecodeAt(text, at, length));
    } else {
      printable.append(text, at, length);
    }
    at += length;
  }
  if (end < text.size()) printable += "...";
  return printable;
}

}  // namespace tarn
