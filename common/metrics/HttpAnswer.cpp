/*
 * Builds a complete HTTP/1.1 response as one string; HttpTextAnswer is HttpAnswer with a plain
 * text type and a line end added to the body.
 */
#include "metrics/HttpAnswer.h"

namespace tarn {
namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

std::string HttpAnswer(int status, std::string_view content_type, std::string_view body,
                       std::string_view extra_headers) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + ' ';
  answer += Reason(status);
  answer += "\r\nContent-Type: ";
  answer += content_type;
  // The length counts bytes, not characters: "ok\n" gives 3.
  answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  // Copied as given. Without its final CRLF, the line end added next would only close the last
  // header, and the body would be read as more headers.
  answer += extra_headers;
  answer += "\r\n";
  answer += body;
  return answer;
}

std::string HttpTextAnswer(int status, std::string_view text, std::string_view extra_headers) {
  // The line end is added before the length is taken, so a text of 8 bytes is announced as 9.
  return HttpAnswer(status, "text/plain; charset=utf-8", std::string(text) + '\n', extra_headers);
}

}  // namespace tarn
