/*
 * Converts event kinds to and from their names, and supplies the time, user and cleaned text for
 * audit entries.
 */
#include "audit/AuditEvent.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "base/Utf8.h"

namespace tarn {
namespace {

constexpr const auto& kKindNames = kAuditKindNames;

}  // namespace

// The enum value is the index, so the name table must keep the order of AuditKind.
const char* AuditKindName(AuditKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<AuditKind> AuditKindNamed(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (name == kKindNames[i]) return static_cast<AuditKind>(i);
  }
  return std::nullopt;
}

std::int64_t AuditNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CurrentUnixUser() {
  const uid_t uid = ::getuid();
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings live in this buffer, so the name is copied into the returned string before
  // the buffer goes. Without a usable entry the numeric uid is returned.
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

std::string WindowActor() { return "window:" + CurrentUnixUser(); }

std::string AuditText(std::string_view text, std::size_t max_bytes) { return PrintableText(text, max_bytes); }

}  // namespace tarn
