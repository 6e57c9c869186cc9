// Reading the texts that clients send: comma texts and integers.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// Splits a comma text into its first `max_items` items. Blanks and control
// characters (codes 1 to 32) separate items as commas do and are skipped
// around them; an item in double quotes runs to the next quote that is not
// doubled, a doubled quote standing for one; a comma that ends the text adds
// one empty item. A zero byte ends the text. Works on bytes: in the
// double-byte code pages that clients use (CP949), no trail byte is a blank, a
// comma or a quote, so multi-byte characters pass whole.
//   "7,1" -> {7, 1}   "7 1" -> {7, 1}   "7,,1" -> {7, "", 1}   "7," -> {7, ""}
// The split stops at item `max_items`: the rest of the text is never made
// into items, so what a text costs is at most its own bytes, whatever it
// holds (16 MiB of commas give `max_items` empty items, not 16 million). The
// items returned are those that a whole split would begin with.
std::vector<std::string> SplitCommaText(std::string_view text, std::size_t max_items);

// Reads a whole text as a signed 32-bit integer: an optional sign, then
// decimal digits, or hexadecimal digits after "$" or "0x". Returns nothing for
// any other text (the empty one included) or a value outside 32 bits.
std::optional<std::int32_t> ReadInteger(std::string_view text);

// Reads a stored or typed port: ReadInteger after leading blanks.
std::optional<std::int32_t> ReadPortText(std::string_view text);

// The port kept in a setting: ReadPortText, or `default_port` when the text
// is empty or not an integer.
std::int32_t PortOrDefault(std::string_view text, std::int32_t default_port);

}  // namespace tarn
