#include "UserStore.h"

#include <ctime>
#include <string_view>

#include "store/PasswordHash.h"
#include "PostgresUserBackend.h"
#include "SqliteUserBackend.h"

namespace tarn {
namespace {

constexpr const char* kAllowed = "1";  // allow_use of a user who may log in
constexpr const char* kNotConnected = "database is not connected.";

bool AllDigits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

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

std::string UtcDate(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d", &utc);
  return std::string(text, length);
}

std::optional<std::string> UntilDateAsDigits(const std::string& untildate) {
  if (untildate.size() == 8 && AllDigits(untildate)) return untildate;
  if (untildate.size() == 10 && untildate[4] == '-' && untildate[7] == '-') {
    std::string digits = untildate.substr(0, 4) + untildate.substr(5, 2) + untildate.substr(8, 2);
    if (AllDigits(digits)) return digits;
  }
  return std::nullopt;
}

bool IsWithinUntilDate(const std::string& untildate, const std::string& today) {
  const std::optional<std::string> last_day = UntilDateAsDigits(untildate);
  return last_day && *last_day >= today;
}

UserStore::~UserStore() {
  MutexLock lock(mutex_);
  backend_.reset();
}

std::shared_ptr<UserBackend> UserStore::BackendLocked() {
  if (backend_) return backend_;
  // Named after the store that failed to open, so that a PostgreSQL
  // registry's outage never reads as a SQLite error.
  if (postgres_) throw EPostgresError("the registry is not open: " + not_open_reason_);
  throw ESQLite3Error(kNotConnected);
}

template <typename Operation>
auto UserStore::WithBackend(Operation&& operation) -> decltype(operation(std::declval<UserBackend&>())) {
  std::shared_ptr<UserBackend> backend;
  {
    MutexLock lock(mutex_);
    backend = BackendLocked();
    if (!backend->IsThreadSafe()) return operation(*backend);
  }
  return operation(*backend);  // a back end with a pool of its own: outside the lock
}

void UserStore::OpenStore(const std::string& location, std::chrono::seconds timeout) {
  std::shared_ptr<UserBackend> old;  // closed outside the lock
  MutexLock lock(mutex_);
  old = std::move(backend_);
  backend_.reset();
  pooled_.store(nullptr);
  postgres_ = IsPostgresLocation(location);
  not_open_reason_ = "never opened";
  try {
    if (postgres_) {
      backend_ = std::make_shared<PostgresUserBackend>(location, timeout, kMaxConcurrentVerifications);
    } else {
      backend_ = std::make_shared<SqliteUserBackend>(location);
    }
  } catch (const UserStoreError& error) {
    not_open_reason_ = error.what();
    const std::string_view prefix = "PostgreSQL error: ";
    if (not_open_reason_.starts_with(prefix)) not_open_reason_.erase(0, prefix.size());
    throw;
  }
  if (backend_->IsThreadSafe()) pooled_.store(backend_);
  // Once made, the back end stays, even when the schema cannot be made: a
  // read-only file still answers lists and logins.
  backend_->Prepare();
}

void UserStore::CloseStore() {
  std::shared_ptr<UserBackend> old;
  MutexLock lock(mutex_);
  old = std::move(backend_);
  backend_.reset();
  pooled_.store(nullptr);
  not_open_reason_ = "closed";
}

std::string UserStore::UpgradeSchema() {
  return WithBackend([](UserBackend& backend) { return backend.UpgradeSchema(); });
}

void UserStore::Probe(std::chrono::milliseconds within) {
  WithBackend([within](UserBackend& backend) { backend.Probe(within); });
}

std::vector<std::string> UserStore::MissingRights() {
  return WithBackend([](UserBackend& backend) { return backend.MissingRights(); });
}

std::optional<PoolCounts> UserStore::Pool() const {
  const std::shared_ptr<UserBackend> backend = pooled_.load();
  return backend ? backend->Pool() : std::nullopt;
}

bool UserStore::IsOpen() const {
  MutexLock lock(mutex_);
  return backend_ != nullptr;
}

std::vector<UserRecord> UserStore::ListUsers() {
  return WithBackend([](UserBackend& backend) { return backend.ListUsers(); });
}

UserPage UserStore::FindUsers(const std::string& search, std::size_t offset, std::size_t count) {
  return WithBackend([&](UserBackend& backend) { return backend.FindUsers(search, offset, count); });
}

bool UserStore::UserExists(const std::string& user_id) {
  return WithBackend([&](UserBackend& backend) { return backend.UserExists(user_id); });
}

void UserStore::AddUser(const UserFields& user, const std::string& password) {
  const std::string hash = HashPassword(password);  // slow: before the lock
  WithBackend([&](UserBackend& backend) { backend.AddUser(user, hash); });
}

void UserStore::UpdateUser(const UserFields& user, const std::optional<std::string>& password) {
  const std::optional<std::string> hash =
      password ? std::optional<std::string>(HashPassword(*password)) : std::nullopt;  // before the lock
  WithBackend([&](UserBackend& backend) { backend.UpdateUser(user, hash); });
}

void UserStore::DeleteUser(const std::string& user_id) {
  WithBackend([&](UserBackend& backend) { backend.DeleteUser(user_id); });
}

bool UserStore::CheckLogin(const std::string& user_id, const std::string& password) {
  std::vector<LoginCandidate> candidates =
      WithBackend([&](UserBackend& backend) { return backend.LoginCandidates(user_id, kAllowed); });
  // The last day of use is a day of the relays' common calendar, UTC.
  const std::string today = UtcDate(std::chrono::system_clock::now());
  std::erase_if(candidates, [&](const LoginCandidate& row) { return !IsWithinUntilDate(row.untildate, today); });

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
  WithBackend([&](UserBackend& backend) { backend.ReplacePasswordIfUnchanged(idx, old_value, hash); });
}

ImportResult UserStore::ImportUsers(const std::vector<StoredUser>& users, std::stop_token stop) {
  std::vector<StoredUser> hashed = users;
  for (StoredUser& user : hashed) {  // slow: before the lock
    if (user.stored_password && !IsPasswordHash(*user.stored_password)) {
      if (stop.stop_requested()) throw UserStoreError("stopped before the import; nothing imported");
      user.stored_password = HashPassword(*user.stored_password);
    }
  }
  return WithBackend([&](UserBackend& backend) { return backend.ImportUsers(hashed); });
}

std::vector<StoredUser> UserStore::ExportUsers(const std::string& search) {
  return WithBackend([&search](UserBackend& backend) { return backend.ExportUsers(search); });
}

}  // namespace tarn
