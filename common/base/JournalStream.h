// Log lines with the journal's priority: where a stream is connected to
// systemd's journal (its descriptor is the one named by $JOURNAL_STREAM,
// "DEVICE:INODE"), a line may begin with "<3>" (error), "<4>" (warning) or
// "<6>" (information), which the journal takes as its priority and strips,
// so that `journalctl -p err` finds the errors. Elsewhere (a terminal, a
// file, a pipe) nothing is added.
//
// Thread safe (reads the environment only; nothing may change it meanwhile).
#pragma once

#include <cstdio>

namespace tarn {

enum class JournalLevel { kError = 3, kWarning = 4, kInfo = 6 };

// True when `stream` is the journal's stream ($JOURNAL_STREAM matches its
// descriptor's device and inode).
bool IsJournalStream(std::FILE* stream);

// "<3>", "<4>" or "<6>" for `level` when `stream` is the journal's stream
// (IsJournalStream), else "". A static text.
const char* JournalPrefix(std::FILE* stream, JournalLevel level);

}  // namespace tarn
