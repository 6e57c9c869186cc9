// The audit trail's settings and the trail a program opens with them:
// AUDIT_DATABASE (SERVER_AUDIT_DATABASE, FILE_AUDIT_DATABASE before it for
// one program alone), AUDIT_RETENTION_DAYS, AUDIT_SPOOL_BYTES, INSTANCE_NAME.
//
// Thread safety: as Settings.h; meant for the UI (or main) thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QString>

#include "audit/AuditTrail.h"
#include "log/LogSink.h"

namespace tarn {

// The value of AUDIT_DATABASE that turns the trail off.
inline constexpr char kAuditOff[] = "off";

// Where the trail lives when AUDIT_DATABASE is empty: Audit.db in the
// program's data folder: the unit's StateDirectory ($STATE_DIRECTORY) under
// systemd, else $XDG_DATA_HOME/tarn (default ~/.local/share/tarn).
std::string DefaultAuditDatabase();
// The trail's location for this program: `program_setting` when set, else
// AUDIT_DATABASE, else DefaultAuditDatabase(); empty when either says "off".
// A value that is not text is reported on stderr and read as empty.
std::string ReadAuditDatabase(const QString& program_setting);
// The trail a command run from a terminal reads or adds to: as
// ReadAuditDatabase, except that with no setting naming it and no
// $STATE_DIRECTORY, the installed service's trail (`service_folder`/Audit.db,
// /var/lib/tarn for Tarn_Server) is taken when it exists and the desktop
// default does not: `sudo -u tarn Tarn_Server audit` reads what the service
// wrote.
std::string ReadCommandAuditDatabase(const QString& program_setting, const std::string& service_folder);
// INSTANCE_NAME, or "HOST:PORT" (the machine's name and `port`).
std::string ReadInstanceName(std::int32_t port);
// Every option of the trail for `program` ("Tarn_Server") on `port`.
AuditOptions ReadAuditOptions(const QString& program_setting, const std::string& program, std::int32_t port);
// The trail the settings ask for, or null when it is off. `log` (may be
// null) must outlive it. Never throws for a database that cannot be opened:
// the trail keeps trying and says so in the log.
std::unique_ptr<AuditTrail> OpenAuditTrail(const QString& program_setting, const std::string& program,
                                           std::int32_t port, LogSink* log);

// "PROGRAM audit [--config FILE] ...": takes --config out of the arguments
// (argv[2] on), reads the trail's location from the settings
// (ReadCommandAuditDatabase) and runs the audit command
// (audit/AuditCommand.h) on it. Returns its exit status.
int RunAuditSubcommand(int argc, char** argv, const std::string& program, const QString& program_setting,
                       const std::string& service_folder);

}  // namespace tarn
