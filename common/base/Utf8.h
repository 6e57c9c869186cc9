// Checking UTF-8. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// `text` made safe for one log line. C0 control characters (and DEL), and
// every byte above 0x7F when the text is not well-formed UTF-8, are written
// as \xNN; in well-formed UTF-8, the characters that show nothing or move
// the text around them (C1 controls, line and paragraph separators,
// bidirectional controls and the other format characters: IsHiddenCharacter)
// are written as \u{XXXX}, at least four hex digits; everything else, Korean
// text included, stays as it is. Cut after `max_bytes` bytes of the original
// (at a character's start, so no character or escape is split) with "..."
// appended. What an outsider sends cannot start a new line, reorder one, or
// fill the log.
std::string PrintableText(std::string_view text, std::size_t max_bytes = 64);

// True for the code points above U+007F that PrintableText escapes: the C1
// controls U+0080-U+009F, U+2028 and U+2029, and Unicode's format characters
// (category Cf), bidirectional controls among them.
bool IsHiddenCharacter(char32_t code_point);

}  // namespace tarn
