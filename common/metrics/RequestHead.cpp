/*
 * Parses the start of an HTTP/1 request out of the bytes received so far. ReadRequestHead cuts the
 * input into lines, gives the first non-empty one to ReadRequestLine and the rest to
 * ReadHeaderLine until an empty line ends the head. No position is kept between calls: a caller
 * that gets kIncomplete appends what arrives next and passes everything again from the beginning.
 */
#include "metrics/RequestHead.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace tarn {
namespace {

// The line of `bytes` that starts at `at`, without its end (CRLF or LF),
// moving `at` past it; nothing while the line has not ended.
std::optional<std::string_view> NextLine(std::string_view bytes, std::size_t& at) {
  const std::size_t end = bytes.find('\n', at);
  // `at` stays where it was, so an unfinished line is never taken in part.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = end + 1;
  return line;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view WithoutBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A character of a method or a header name (HTTP's "tchar").
bool IsTokenChar(char c) {
  // strchr also finds the string's closing NUL, so without the test for '\0' a NUL byte would pass
  // as a token character. The cast is needed because isalnum is undefined for negative values.
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool SameName(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(wanted[i]))) {
      return false;
    }
  }
  return true;
}

// Reads "METHOD SP TARGET SP HTTP/1.x" into `head`; false when the line is
// not that.
bool ReadRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  // Takes all that follows the second space, so a third space makes the line fail below: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1", 10 characters and not 8.
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty()) return false;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return false;
  }
  head.method = method;
  const std::size_t path_end = target.find_first_of("?#");
  head.path = target.substr(0, path_end);
  if (path_end != std::string_view::npos && target[path_end] == '?') {
    // For "/metrics?a=1#x" the '?' is at 8 and the '#' at 12, so 12 - 8 - 1 = 3 characters, "a=1".
    // Without a '#', find gives npos and substr cuts the huge length down to the target's end.
    head.query = target.substr(path_end + 1, target.find('#', path_end) - path_end - 1);
  }
  return true;
}

// Takes one header line into `head`; false when it is not NAME: VALUE, or
// its value is not what its name needs.
bool ReadHeaderLine(std::string_view line, RequestHead& head) {
  // front() needs a non-empty line; ReadRequestHead handles the empty one before calling this.
  if (IsBlank(line.front())) return false;  // folded onto the line before
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = WithoutBlanks(line.substr(colon + 1));
  if (SameName(name, "Content-Length")) {
    if (value.empty()) return false;
    std::size_t length = 0;
    for (const char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      if (c != '0') head.announces_body = true;
      // Capped at every digit, so the next step reaches at most 2^40 * 10 + 9 and a long row of
      // digits cannot overflow a 64-bit size.
      length = std::min(RequestHead::kNoLength, length * 10 + static_cast<std::size_t>(c - '0'));
    }
    head.content_length = length;
  } else if (SameName(name, "Transfer-Encoding")) {
    head.announces_body = true;
    head.chunked = true;
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  head.headers.emplace_back(std::move(lower), std::string(value));
  return true;
}

}  // namespace

// Compares exactly, so a name with capitals finds nothing. The view points into `headers` and is
// valid only while they are unchanged.
std::string_view RequestHead::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

HeadReading ReadRequestHead(std::string_view bytes) {
  HeadReading reading;
  std::size_t at = 0;
  std::optional<std::string_view> line;
  do {
    line = NextLine(bytes, at);
  } while (line && line->empty());
  if (!line) return reading;
  if (!ReadRequestLine(*line, reading.head)) {
    reading.state = HeadState::kMalformed;
    return reading;
  }
  for (;;) {
    line = NextLine(bytes, at);
    if (!line) return reading;
    if (line->empty()) {
      reading.state = HeadState::kComplete;
      // Counted from the start of `bytes`, skipped empty lines included, so a body begins at this
      // offset: "GET / HTTP/1.1" with CRLF and an empty CRLF line gives 18, or 20 after one
      // leading CRLF.
      reading.head_bytes = at;
      return reading;
    }
    if (!ReadHeaderLine(*line, reading.head)) {
      reading.state = HeadState::kMalformed;
      return reading;
    }
  }
}

}  // namespace tarn
