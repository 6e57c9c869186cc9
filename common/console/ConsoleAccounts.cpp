#include "console/ConsoleAccounts.h"

#include "base/Utf8.h"
#include "store/PasswordHash.h"
#include "store/PostgresLocation.h"

namespace tarn {
namespace {

bool IsPrintableName(const std::string& name) {
  if (name.empty() || name.size() > ConsoleAccounts::kMaxNameBytes) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7f) return false;
  }
  return IsWellFormedUtf8(name);
}

std::unique_ptr<ConsoleAccountBackend> OpenAccounts(const std::string& location) {
  return IsPostgresLocation(location) ? OpenPostgresConsoleAccounts(location) : OpenSqliteConsoleAccounts(location);
}

}  // namespace

std::string_view RoleName(ConsoleRole role) { return role == ConsoleRole::kAdmin ? "admin" : "viewer"; }

std::optional<ConsoleRole> ParseRole(std::string_view name) {
  if (name == "admin") return ConsoleRole::kAdmin;
  if (name == "viewer") return ConsoleRole::kViewer;
  return std::nullopt;
}

ConsoleAccounts::ConsoleAccounts(const std::string& location) : backend_(OpenAccounts(location)) {}

ConsoleAccounts::~ConsoleAccounts() = default;

void ConsoleAccounts::Add(const std::string& name, ConsoleRole role, const std::string& password) {
  if (!IsPrintableName(name)) {
    throw ConsoleAccountError("console account name: 1 to 64 printable characters without spaces");
  }
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    throw ConsoleAccountError("console account '" + name + "': the password needs 8 to 1024 bytes");
  }
  std::string hash;
  try {
    hash = HashPassword(password);
  } catch (const std::exception& error) {
    throw ConsoleAccountError("console account '" + name + "': " + error.what());
  }
  MutexLock lock(mutex_);
  backend_->Insert(name, role, hash);
}

bool ConsoleAccounts::Remove(const std::string& name) {
  MutexLock lock(mutex_);
  return backend_->Delete(name);
}

std::vector<ConsoleAccount> ConsoleAccounts::List() {
  MutexLock lock(mutex_);
  return backend_->All();
}

std::optional<ConsoleAccount> ConsoleAccounts::Verify(const std::string& name, const std::string& password) {
  std::optional<StoredConsoleAccount> found;
  // A name no account can have (empty, too long, blanks, control bytes, not
  // UTF-8) is not looked for: the store never sees text that it might refuse
  // or that would not fit a log line.
  if (IsPrintableName(name)) {
    MutexLock lock(mutex_);
    found = backend_->Find(name);
  }
  // Only a hash is a console password: a row holding anything else (written
  // by hand) never matches, and costs the dummy hash's verification, as an
  // unknown name does, so the answer's time tells neither.
  const bool usable = found && IsPasswordHash(found->hash);
  const std::string stored = usable ? found->hash : std::string(kDummyPasswordHash);
  const bool matches = password.size() <= kMaxPasswordBytes && VerifyPassword(stored, password);
  if (!matches || !usable) return std::nullopt;
  return ConsoleAccount{name, found->role};
}

}  // namespace tarn
