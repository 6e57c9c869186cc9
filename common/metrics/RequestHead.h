// The head of an HTTP/1 request (the request line and the headers) as the
// metrics endpoint reads it: only what answering a scrape needs. Parsing
// only, no I/O: the bytes a connection has sent so far in, and out whether
// they hold a whole head, need more, or can never be one.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

struct RequestHead {
  std::string method;           // as sent, "GET"
  std::string path;             // the target up to its query, "/metrics"
  bool announces_body = false;  // a Content-Length above 0, or any Transfer-Encoding
};

enum class HeadState {
  kIncomplete,  // no empty line has ended the head yet
  kComplete,    // `head` holds it; what follows the empty line is not looked at
  kMalformed,   // no more bytes can make it a request head
};

struct HeadReading {
  HeadState state = HeadState::kIncomplete;
  RequestHead head;  // when kComplete
};

// Reads the head at the start of `bytes`. Lines end with CRLF or a bare LF;
// empty lines before the request line are skipped. kMalformed for a request
// line that is not METHOD SP TARGET SP HTTP/1.x, a header line without a
// name and a colon, a folded header line, or a Content-Length that is not a
// number of digits. The caller bounds how many bytes it waits for.
HeadReading ReadRequestHead(std::string_view bytes);

}  // namespace tarn
