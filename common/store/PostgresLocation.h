// Where a PostgreSQL store is: a connection URI ("postgresql://..." or
// "postgres://...") or libpq's keyword=value string, told apart from a
// file's path, checked without connecting, and shown without its password.
// The user store, the console's accounts and the settings' checks share it.
//
// Thread safety: every function is safe to call from any thread. Nothing
// here connects, logs or returns a password.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {

// A location that libpq cannot read; what() names nothing of it past its
// user name ("cannot read the connection URI postgresql://kim...: ...").
class PostgresLocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `location` is libpq's keyword=value form ("host=db dbname=tarn
// ..."): its first word, before '=', is one of libpq's keywords.
bool IsConninfoString(const std::string& location);

// True when `location` names a PostgreSQL database rather than a file's
// path: a connection URI ("postgresql://..." or "postgres://...") or a
// keyword=value string (IsConninfoString).
bool IsPostgresLocation(const std::string& location);

// `location` with its password (of the URI's user info, its query or the
// keyword=value string's password=) replaced by "***", for log lines and
// messages.
std::string RedactedLocation(const std::string& location);

// What libpq would refuse in `location` (a URI or a keyword=value string)
// without connecting: a text that it cannot read (bad %-escape, unknown
// parameter, unclosed quote), or a port, time-out, sslmode, gssencmode or
// target_session_attrs it would refuse at connect; empty when none. Names
// nothing of the location past its user name and no option's value.
std::string ConnectionProblem(const std::string& location);

// The password of `location` as written in it and as libpq decodes it
// (either may be empty), for RedactSecrets. Throws PostgresLocationError
// when libpq cannot read `location`.
std::vector<std::string> LocationSecrets(const std::string& location);

// `text` on one line (libpq's line breaks and tabs become single spaces),
// every occurrence of each non-empty secret replaced by "***".
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tarn
