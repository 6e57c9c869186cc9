#include "UserStore.h"

#include <ctime>

#include "PasswordHash.h"
#include "PostgresUserBackend.h"
#include "SqliteUserBackend.h"

namespace tarn {
namespace {

constexpr const char* kAllowed = "1";  // allow_use of a user who may log in
constexpr const char* kNotConnected = "database is not connected.";

// Today's local date as "yyyymmdd".
std::string TodayLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d", &local);
  return std::string(text, length);
}

// Holds one of CheckLogin's verification slots.
class SlotHold {
 public:
  using Semaphore = std::counting_semaphore<UserStore::kMaxConcurrentVerifications>;
  explicit SlotHold(Semaphore& slots) : slots_(slots) { slots_.acquire(); }
  ~SlotHold() { slots_.release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Semaphore& slots_;
};

}  // namespace

UserStore::~UserStore() {
  MutexLock lock(mutex_);
  backend_.reset();
}

UserBackend& UserStore::BackendLocked() {
  if (!backend_) throw ESQLite3Error(kNotConnected);
  return *backend_;
}

void UserStore::OpenStore(const std::string& location, std::chrono::seconds timeout) {
  MutexLock lock(mutex_);
  backend_.reset();
  if (IsPostgresLocation(location)) {
    backend_ = std::make_unique<PostgresUserBackend>(location, timeout);
  } else {
    backend_ = std::make_unique<SqliteUserBackend>(location);
  }
  // Once made, the back end stays, even when the schema cannot be made: a
  // read-only file still answers lists and logins, an unreachable server is
  // tried again by the next operation.
  backend_->Prepare();
}

void UserStore::CloseStore() {
  MutexLock lock(mutex_);
  backend_.reset();
}

bool UserStore::IsOpen() const {
  MutexLock lock(mutex_);
  return backend_ != nullptr;
}

std::vector<UserRecord> UserStore::ListUsers() {
  MutexLock lock(mutex_);
  return BackendLocked().ListUsers();
}

bool UserStore::UserExists(const std::string& user_id) {
  MutexLock lock(mutex_);
  return BackendLocked().UserExists(user_id);
}

void UserStore::AddUser(const UserFields& user, const std::string& password) {
  const std::string hash = HashPassword(password);  // slow: before the lock
  MutexLock lock(mutex_);
  BackendLocked().AddUser(user, hash);
}

void UserStore::UpdateUser(const UserFields& user, const std::optional<std::string>& password) {
  const std::optional<std::string> hash =
      password ? std::optional<std::string>(HashPassword(*password)) : std::nullopt;  // before the lock
  MutexLock lock(mutex_);
  BackendLocked().UpdateUser(user, hash);
}

void UserStore::DeleteUser(const std::string& user_id) {
  MutexLock lock(mutex_);
  BackendLocked().DeleteUser(user_id);
}

bool UserStore::CheckLogin(const std::string& user_id, const std::string& password) {
  std::vector<LoginCandidate> candidates;
  {
    MutexLock lock(mutex_);
    candidates = BackendLocked().LoginCandidates(user_id, kAllowed, TodayLocal());
  }

  std::optional<std::string> rehash;
  const LoginCandidate* match = nullptr;
  {
    SlotHold slot(verification_slots_);
    if (candidates.empty()) {
      // An unknown, barred or expired id costs one verification too, so
      // that the time of the answer does not tell which ids exist.
      static const std::string dummy_hash(kDummyPasswordHash);
      VerifyPassword(dummy_hash, password);
      return false;
    }
    for (const LoginCandidate& candidate : candidates) {
      if (VerifyPassword(candidate.stored_password, password)) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) return false;
    if (!IsPasswordHash(match->stored_password)) {
      try {
        rehash = HashPassword(password);
      } catch (const std::runtime_error&) {
        // Keeps the plain-text row; the next login tries again.
      }
    }
  }
  if (rehash) {
    try {
      ReplacePasswordIfUnchanged(match->idx, match->stored_password, *rehash);
    } catch (const UserStoreError&) {
      // The login stands; the row keeps its plain text until the next one.
    }
  }
  return true;
}

void UserStore::ReplacePasswordIfUnchanged(const std::string& idx, const std::string& old_value,
                                           const std::string& hash) {
  MutexLock lock(mutex_);
  BackendLocked().ReplacePasswordIfUnchanged(idx, old_value, hash);
}

ImportResult UserStore::ImportUsers(const std::vector<StoredUser>& users) {
  std::vector<StoredUser> hashed = users;
  for (StoredUser& user : hashed) {  // slow: before the lock
    if (user.stored_password && !IsPasswordHash(*user.stored_password))
      user.stored_password = HashPassword(*user.stored_password);
  }
  MutexLock lock(mutex_);
  return BackendLocked().ImportUsers(hashed);
}

std::vector<StoredUser> UserStore::ExportUsers() {
  MutexLock lock(mutex_);
  return BackendLocked().ExportUsers();
}

}  // namespace tarn
