// Checking UTF-8. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// `text` made safe for one log line: control characters, and every byte
// above 0x7F when the text is not well-formed UTF-8, written as \xNN; cut
// after `max_bytes` bytes of the original (at a character's start) with
// "..." appended. What an outsider sends cannot start a new line or fill the
// log.
std::string PrintableText(std::string_view text, std::size_t max_bytes = 64);

}  // namespace tarn
