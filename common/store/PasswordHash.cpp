#include "store/PasswordHash.h"

#include <sodium.h>

#include <atomic>
#include <stdexcept>
#include <string_view>

namespace tarn {
namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";
constexpr std::string_view kArgon2iPrefix = "$argon2i$";

std::atomic<std::uint64_t> verification_count{0};

// sodium_init() once per process; a C++ function-local static makes the first
// call thread safe and the later ones free.
void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("Password hashing is unavailable: libsodium could not start.");
}

}  // namespace

std::string HashPassword(const std::string& password) {
  InitSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kPasswordHashOpsLimit, kPasswordHashMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("Password hashing failed: out of memory.");
  return std::string(hash);
}

bool IsPasswordHash(const std::string& stored) {
  return stored.starts_with(kArgon2idPrefix) || stored.starts_with(kArgon2iPrefix);
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
  InitSodium();
  // crypto_pwhash_str_verify reads a NUL-terminated string that fits its
  // buffer size; anything longer or with a NUL inside is not one of ours.
  const bool usable_hash =
      IsPasswordHash(stored) && stored.size() < crypto_pwhash_STRBYTES && stored.find('\0') == std::string::npos;
  ++verification_count;
  if (usable_hash) return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;

  // A legacy plain-text password, or a hash that cannot be read. It costs
  // one verification all the same, against the dummy hash, so that the time
  // of the answer does not tell which rows still hold plain text.
  static const std::string dummy_hash(kDummyPasswordHash);
  [[maybe_unused]] const int never_matches =
      crypto_pwhash_str_verify(dummy_hash.c_str(), password.data(), password.size());
  if (IsPasswordHash(stored)) return false;
  // The length is not secret enough to hide; the bytes are compared without
  // an early exit.
  if (stored.size() != password.size()) return false;
  return sodium_memcmp(stored.data(), password.data(), stored.size()) == 0;
}

std::uint64_t PasswordVerificationCount() { return verification_count.load(); }

}  // namespace tarn
