// "audit": the trail read from a terminal, the same for both programs.
//   audit [sessions] [--since T] [--until T] [--room N] [--id LOGIN]
//         [--address ADDRESS[/BITS]] [--kind K[,K...]] [--instance NAME]
//         [--format table|csv|json] [--limit N] [--follow]
//
// Thread safety: runs on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audit/AuditReport.h"
#include "audit/AuditStore.h"

namespace tarn {

// The command's usage text.
std::string AuditCommandUsage(const std::string& program);

// Runs the command on the trail at `location` (AUDIT_DATABASE). Writes the
// events or sessions to `out`, problems to `err`. With --follow it keeps
// looking for new events every half second until `stop()` says so. Returns
// 0, 1 when the trail could not be read (a SQLite file that does not exist
// is not made), 2 for a usage error (nothing read).
int RunAuditCommand(const std::string& program, const std::vector<std::string>& args, const std::string& location,
                    std::ostream& out, std::ostream& err, const std::function<bool()>& stop);

// The filter that the command's filter options in `args` (--since, --until,
// --room, --id, --address, --kind, ...) say, read as the command reads them;
// nothing, with the reason in `problem`, when one cannot be read.
std::optional<AuditFilter> ReadAuditFilter(const std::vector<std::string>& args, std::string& problem);

// The room sessions that `filter` asks for, as "audit sessions" finds them:
// those of its room and instance that reach into its time window (sessions
// opened up to a day before --since are found), with a member of its login
// or address block; oldest first. With `most_events` > 0 only the newest
// that many room events are read, so a session begun before them shows no
// start; `reached` (when given) says whether there were more. Throws
// AuditStoreError.
std::vector<AuditSession> FindSessions(AuditStore& store, const AuditFilter& filter, std::size_t most_events = 0,
                                       bool* reached = nullptr);

}  // namespace tarn
