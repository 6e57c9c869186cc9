#include "store/PostgresLocation.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace tarn {
namespace {

// The password of a keyword=value string as written in it (quotes
// included), or "" when none.
std::string RawConninfoPassword(const std::string& text) {
  std::size_t at = 0;
  const auto blank = [&text](std::size_t i) { return i < text.size() && std::isspace(static_cast<unsigned char>(text[i])); };
  while (at < text.size()) {
    while (blank(at)) ++at;
    const std::size_t equals = text.find('=', at);
    if (equals == std::string::npos) return {};
    std::string keyword = text.substr(at, equals - at);
    while (!keyword.empty() && std::isspace(static_cast<unsigned char>(keyword.back()))) keyword.pop_back();
    std::size_t begin = equals + 1;
    while (blank(begin)) ++begin;
    std::size_t end = begin;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end + 1, text.size());
    } else {
      for (; end < text.size() && !blank(end); ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end, text.size());
    }
    if (keyword == "password") return text.substr(begin, end - begin);
    at = end;
  }
  return {};
}

// The password of `uri` as written in it (user info or query), or "".
std::string RawPassword(const std::string& uri) {
  if (IsConninfoString(uri)) return RawConninfoPassword(uri);
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return {};
  const std::string rest = uri.substr(scheme + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos && colon < at) return authority.substr(colon + 1, at - colon - 1);
  }
  const std::size_t query = uri.find('?');
  if (query == std::string::npos) return {};
  std::size_t key = uri.find("password=", query);
  while (key != std::string::npos && uri[key - 1] != '?' && uri[key - 1] != '&') key = uri.find("password=", key + 1);
  if (key == std::string::npos) return {};
  const std::size_t start = key + 9;
  return uri.substr(start, uri.find('&', start) - start);
}

// `uri` up to its user name (or host, when it names no user), for a message
// about a URI that cannot be read: nothing after it can be trusted to be no
// part of a password.
std::string UriUpToUserName(const std::string& uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return "(a keyword=value string)";
  const std::size_t end = uri.find_first_of(":@/?", scheme + 3);
  return uri.substr(0, end) + (end == std::string::npos ? "" : "...");
}

// The password libpq would take from `uri`, decoded; "" when none.
std::string ParsedPassword(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    std::string message = error ? error : "out of memory";
    PQfreemem(error);
    // libpq quotes the part it could not read: only the words before it stay.
    message = message.substr(0, message.find_first_of(":\"\n"));
    throw PostgresLocationError("cannot read the connection URI " + UriUpToUserName(uri) + ": " + message);
  }
  std::string password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string(option->keyword) == "password" && option->val != nullptr) password = option->val;
  }
  PQconninfoFree(options);
  return password;
}


}  // namespace

bool IsConninfoString(const std::string& location) {
  const std::size_t begin = location.find_first_not_of(" \t");
  const std::size_t equals = location.find('=');
  if (begin == std::string::npos || equals == std::string::npos || equals <= begin) return false;
  std::string keyword = location.substr(begin, equals - begin);
  while (!keyword.empty() && (keyword.back() == ' ' || keyword.back() == '\t')) keyword.pop_back();
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse("", &error);  // every keyword, nothing from the environment
  PQfreemem(error);
  if (options == nullptr) return false;
  bool known = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr && !known; ++option) {
    known = keyword == option->keyword;
  }
  PQconninfoFree(options);
  return known;
}

bool IsPostgresLocation(const std::string& location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://") ||
         IsConninfoString(location);
}

std::string RedactedLocation(const std::string& location) {
  if (!IsPostgresLocation(location)) return location;
  if (!IsConninfoString(location)) return RedactSecrets(location, {RawPassword(location)});
  try {
    return RedactSecrets(location, {RawPassword(location), ParsedPassword(location)});
  } catch (const PostgresLocationError&) {
    return UriUpToUserName(location);  // where it cannot be read, no part of it can be trusted
  }
}

std::string ConnectionProblem(const std::string& location) {
  std::string problem;
  try {
    ParsedPassword(location);
  } catch (const PostgresLocationError& error) {
    return error.what();
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return "libpq cannot read it";
  const auto one_of = [](const std::string& value, std::initializer_list<const char*> allowed) {
    return std::any_of(allowed.begin(), allowed.end(), [&value](const char* one) { return value == one; });
  };
  const auto numbers = [](const std::string& value, bool list) {
    if (value.empty()) return false;
    for (const char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && !(list && c == ',')) return false;
    }
    return true;
  };
  // What libpq reads only when it connects; named, never shown: a value
  // there may be part of a password that the URI's syntax split off.
  for (PQconninfoOption* option = options; option->keyword != nullptr && problem.empty(); ++option) {
    if (option->val == nullptr) continue;
    const std::string keyword = option->keyword, value = option->val;
    bool good = true;
    if (keyword == "port") good = numbers(value, true);
    if (keyword == "connect_timeout" || keyword.starts_with("keepalives")) good = numbers(value, false);
    if (keyword == "sslmode") good = one_of(value, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"});
    if (keyword == "gssencmode") good = one_of(value, {"disable", "prefer", "require"});
    if (keyword == "target_session_attrs") {
      good = one_of(value, {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"});
    }
    if (!good) problem = "libpq would refuse its " + keyword + " (the value is not shown: it may be part of a password)";
  }
  PQconninfoFree(options);
  return problem;
}

std::vector<std::string> LocationSecrets(const std::string& location) {
  return {ParsedPassword(location), RawPassword(location)};
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  // One line: libpq's line breaks and tabs become single spaces.
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == '\r' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line.push_back(blank ? ' ' : c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace tarn
