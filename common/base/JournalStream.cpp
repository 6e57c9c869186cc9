/*
 * Reads the environment and the stream's descriptor anew on each call, and lets the prefix depend
 * on that answer.
 */
#include "base/JournalStream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tarn {

bool IsJournalStream(std::FILE* stream) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr || stream == nullptr) return false;
  struct stat info {};
  if (::fstat(::fileno(stream), &info) != 0) return false;
  // Device 8 and inode 1234 give "8:1234"; the whole text must match, character for character.
  const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  return own == named;
}

const char* JournalPrefix(std::FILE* stream, JournalLevel level) {
  if (!IsJournalStream(stream)) return "";
  switch (level) {
    case JournalLevel::kError:
      return "<3>";
    case JournalLevel::kWarning:
      return "<4>";
    case JournalLevel::kInfo:
      return "<6>";
  }
  return "";
}

}  // namespace tarn
