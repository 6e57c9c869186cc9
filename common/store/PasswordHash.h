// Password hashing for the stores (the user store, the console's accounts):
// argon2id through libsodium's crypto_pwhash_str, plus the check that still
// accepts the plain-text passwords that older versions wrote into Remote.db
// (the console's accounts take hashes only: ConsoleAccounts::Verify).
//
// Thread safety: every function is safe to call from any thread at any time.
// Each hash or verification holds about kPasswordHashMemLimit bytes of memory
// while it runs; callers that may run many at once should bound them.
// Nothing here logs or prints a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// Cost of a new hash: argon2id with two passes over 19 MiB.
inline constexpr unsigned long long kPasswordHashOpsLimit = 2;
inline constexpr std::size_t kPasswordHashMemLimit = 19 * 1024 * 1024;

// A hash with the cost above of 32 random bytes that were thrown away: no
// password is known to match it. Checking a password against it costs what
// checking a real stored hash costs, for when there is none to check.
inline constexpr std::string_view kDummyPasswordHash =
    "$argon2id$v=19$m=19456,t=2,p=1$ZRDeAYAXbjif72w2t1izeA$ckDYQzvomQ4wyOAHFaWIPfiYraNSoNrwwKtZWWFZcOc";

// Returns a fresh salted hash of `password` in libsodium's self-describing
// text form ("$argon2id$v=19$m=19456,t=2,p=1$..."), plain ASCII. Throws
// std::runtime_error when libsodium cannot start or the memory for the hash
// cannot be had.
std::string HashPassword(const std::string& password);

// True when `stored` has the form that HashPassword and its argon2i
// predecessor produce (it begins with "$argon2id$" or "$argon2i$"). Anything
// else is a legacy plain-text password.
bool IsPasswordHash(const std::string& stored);

// True when `password` matches `stored`: a hash is checked with
// crypto_pwhash_str_verify; a legacy plain-text value must equal `password`
// exactly (same length, same bytes, compared in constant time). A malformed
// hash, or one whose check cannot get its memory, never matches. Every call
// costs one argon2id verification: a plain-text value or a malformed hash is
// first checked against kDummyPasswordHash, so that all answers take the
// same time.
bool VerifyPassword(const std::string& stored, const std::string& password);

// How many argon2 checks VerifyPassword has run in this process so far: one
// for each call, whatever its answer. Thread safe.
std::uint64_t PasswordVerificationCount();

}  // namespace tarn
