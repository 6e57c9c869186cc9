// The answers the metrics endpoint writes: HTTP/1.1, one a connection
// ("Connection: close"), each with its length. Formatting only, no I/O.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Status line, Content-Type, Content-Length, Connection: close, the lines of
// `extra_headers` (each ending in CRLF, as given), an empty line and `body`.
// `status` is one the endpoint answers: 200, 400, 404, 405, 431, 500 or 503
// (any other is written with the reason "Error").
std::string HttpAnswer(int status, std::string_view content_type, std::string_view body,
                       std::string_view extra_headers = {});

// A short text answer for an error, the body `text` plus a line end.
std::string HttpTextAnswer(int status, std::string_view text, std::string_view extra_headers = {});

}  // namespace tarn
