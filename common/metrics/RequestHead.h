// The head of an HTTP/1 request (the request line and the headers) as the
// metrics endpoint and the console read it. Parsing
// only, no I/O: the bytes a connection has sent so far in, and out whether
// they hold a whole head, need more, or can never be one.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

struct RequestHead {
  std::string method;           // as sent, "GET"
  std::string path;             // the target up to its query, "/metrics"
  std::string query;            // what follows '?' in the target, up to '#'; "" when none
  bool announces_body = false;  // a Content-Length above 0, or any Transfer-Encoding
  bool chunked = false;         // a Transfer-Encoding header (a body of unknown length)
  std::size_t content_length = 0;  // the Content-Length (at most kNoLength)
  // Every header as sent, its name in lower case, its value without blanks
  // around it, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // A Content-Length beyond any bound this program sets is read as this.
  static constexpr std::size_t kNoLength = std::size_t{1} << 40;

  // The value of the first header named `lower_name` (in lower case); ""
  // when there is none.
  std::string_view Header(std::string_view lower_name) const;
};

// A whole request: its head, its body (when the listener reads bodies) and
// the address it came from.
struct HttpRequest {
  RequestHead head;
  std::string body;
  std::string source;  // dotted IPv4
  bool secure = false;  // came over TLS
};

enum class HeadState {
  kIncomplete,  // no empty line has ended the head yet
  kComplete,    // `head` holds it; what follows the empty line is not looked at
  kMalformed,   // no more bytes can make it a request head
};

struct HeadReading {
  HeadState state = HeadState::kIncomplete;
  RequestHead head;  // when kComplete
  std::size_t head_bytes = 0;  // when kComplete: the head's length, its empty line included
};

// Reads the head at the start of `bytes`. Lines end with CRLF or a bare LF;
// empty lines before the request line are skipped. kMalformed for a request
// line that is not METHOD SP TARGET SP HTTP/1.x, a header line without a
// name and a colon, a folded header line, or a Content-Length that is not a
// number of digits. The caller bounds how many bytes it waits for.
HeadReading ReadRequestHead(std::string_view bytes);

}  // namespace tarn
