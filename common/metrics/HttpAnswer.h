// The answers the metrics endpoint and the console write: HTTP/1.1, one a connection
// ("Connection: close"), each with its length. Formatting only, no I/O.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Status line, Content-Type, Content-Length, Connection: close, the lines of
// `extra_headers` (each ending in CRLF, as given), an empty line and `body`.
// `status` is one the listeners answer: 200, 204, 303, 400, 401, 403, 404,
// 405, 409, 411, 413, 429, 431, 500 or 503 (any other is written with the
// reason "Error").
std::string HttpAnswer(int status, std::string_view content_type, std::string_view body,
                       std::string_view extra_headers = {});

// A short text answer for an error, the body `text` plus a line end.
std::string HttpTextAnswer(int status, std::string_view text, std::string_view extra_headers = {});

}  // namespace tarn
