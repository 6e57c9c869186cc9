/*
 * Works out where the audit trail is kept and under which instance name, from settings with
 * fallbacks to the environment and the host name. An empty location means that the trail is off,
 * and it is passed on as such until opening yields a null pointer. The audit subcommand uses the
 * same look-up but may turn to a service's database when the user has none.
 */
#include "qt/AuditSettings.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>

#include "audit/AuditCommand.h"
#include "qt/Program.h"
#include "qt/Settings.h"

namespace tarn {

std::string DefaultAuditDatabase() {
  // systemd gives the unit's state folders, colon-separated: the first is its own.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string folder(state);
    // Without a colon find gives npos and the whole value is kept; "/a:/b" gives "/a/Audit.db".
    return folder.substr(0, folder.find(':')) + "/Audit.db";
  }
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and HOME decides.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::string(data) + "/tarn/Audit.db";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/tarn/Audit.db";
}

std::string ReadAuditDatabase(const QString& program_setting) {
  // The program's own setting wins over the shared one. A blank value passes to the next name,
  // while the off word or an unreadable setting ends the search with the trail off, so the shared
  // setting cannot turn it on again.
  for (const QString& name : {program_setting, QStringLiteral("AUDIT_DATABASE")}) {
    try {
      const QString location = ReadSetting(name).trimmed();
      if (location.compare(QLatin1String(kAuditOff), Qt::CaseInsensitive) == 0) return {};
      if (!location.isEmpty()) return location.toStdString();
    } catch (const SettingError& error) {
      std::fprintf(stderr, "setting %s: %s; audit trail off\n", qPrintable(name), error.what());
      return {};
    }
  }
  return DefaultAuditDatabase();
}

std::string ReadCommandAuditDatabase(const QString& program_setting, const std::string& service_folder) {
  const std::string location = ReadAuditDatabase(program_setting);
  const std::string desktop_default = DefaultAuditDatabase();
  const char* state = std::getenv("STATE_DIRECTORY");
  // The service's file is considered only when the look-up ended at the default path, no state
  // folder is set and no file exists there. A trail switched off also returns here, since its
  // empty location differs from the default.
  if (location != desktop_default || (state && *state) || std::filesystem::exists(desktop_default)) return location;
  const std::string service = service_folder + "/Audit.db";
  // With neither file present the default path is returned, not the service's.
  return std::filesystem::exists(service) ? service : location;
}

std::string ReadInstanceName(std::int32_t port) {
  try {
    const QString name = ReadSetting(QStringLiteral("INSTANCE_NAME")).trimmed();
    if (!name.isEmpty()) return name.toStdString();
  } catch (const SettingError& error) {
    std::fprintf(stderr, "setting INSTANCE_NAME: %s; using the host name\n", error.what());
  }
  // Zero-filled, with one byte held back from gethostname, so that a name cut short still ends in
  // a null.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // The port is added to the host name only, so a configured name is used as it stands. If
  // gethostname fails, port 80 gives "localhost:80".
  return std::string(*host ? host : "localhost") + ":" + std::to_string(port);
}

AuditOptions ReadAuditOptions(const QString& program_setting, const std::string& program, std::int32_t port) {
  AuditOptions options;
  options.location = ReadAuditDatabase(program_setting);
  options.instance = ReadInstanceName(port);
  options.program = program + " " + TARN_VERSION;
  options.retention_days =
      static_cast<int>(ReadNumberSetting(QStringLiteral("AUDIT_RETENTION_DAYS"), 180, 0, 100 * 366));
  options.spool_bytes = static_cast<std::size_t>(ReadNumberSetting(
      QStringLiteral("AUDIT_SPOOL_BYTES"), 64 * 1024 * 1024, 1024 * 1024, std::int64_t{1} << 40));
  // Beside the default trail, one file per program and port: two programs
  // never share one.
  const std::string folder = DefaultAuditDatabase().substr(0, DefaultAuditDatabase().rfind('/'));
  // The folder is that of the default path even when the database is set elsewhere. With a default
  // of "/a/Audit.db", program "p" and port 80 this is "/a/p-80.audit-spool".
  options.spool_file = folder + "/" + program + "-" + std::to_string(port) + ".audit-spool";
  return options;
}

std::unique_ptr<AuditTrail> OpenAuditTrail(const QString& program_setting, const std::string& program,
                                           std::int32_t port, LogSink* log) {
  AuditOptions options = ReadAuditOptions(program_setting, program, port);
  if (options.location.empty()) return nullptr;
  return std::make_unique<AuditTrail>(std::move(options), log);
}

int RunAuditSubcommand(int argc, char** argv, const std::string& program, const QString& program_setting,
                       const std::string& service_folder) {
  // Read before QCoreApplication is built, because its constructor may take options it knows out
  // of argc and argv.
  const SubcommandLine line = ReadSubcommandLine(argc, argv);
  QCoreApplication app(argc, argv);
  // Has to come before the database look-up below, which reads the settings.
  if (!UseConfigArgument(line.config, AuditCommandUsage(program))) return 2;
  return RunAuditCommand(program, line.args, ReadCommandAuditDatabase(program_setting, service_folder), std::cout, std::cerr,
                         [] { return false; });
}

}  // namespace tarn
