#include "ServerSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "limits/AddressBlock.h"
#include "PostgresUserBackend.h"
#include "qt/ProgramConsole.h"
#include "qt/Settings.h"
#include "StoreLocation.h"

namespace tarn {
namespace {

std::vector<AddressBlock> ReadExemptBlocks() {
  const QString name = QStringLiteral("LOGIN_PENALTY_EXEMPT");
  // One entry that makes the parser throw discards the whole list, so no address is exempt by a
  // half-read setting.
  try {
    return ParseAddressBlocks(ReadListSetting(name).toStdString());
  } catch (const std::exception& error) {  // SettingError or std::invalid_argument
    std::fprintf(stderr, "setting %s: %s; using none\n", qPrintable(name), error.what());
    return {};
  }
}

// The prefix lengths in setting `name` (a comma list of numbers from 1 to
// `bits`, at most four), widest network first; `fallback` when it is unset or
// wrong (with a line on standard error).
std::vector<int> ReadSharePrefixes(const QString& name, int bits, std::vector<int> fallback) {
  const QString text = ReadListSetting(name).trimmed();
  if (text.isEmpty()) return fallback;
  std::vector<int> prefixes;
  for (const QString& item : text.split(QLatin1Char(','))) {
    bool number = false;
    const int prefix = item.trimmed().toInt(&number);
    // The size is tested before the push and before duplicates are removed: "8,16,24,24,32" is
    // refused at its fifth item. An empty item, as in "24,,16", fails toInt and is refused too.
    if (!number || prefix < 1 || prefix > bits || prefixes.size() == 4) {
      std::fprintf(stderr, "setting %s: \"%s\" is not a list of at most four prefix lengths from 1 to %d; using the default\n",
                   qPrintable(name), qPrintable(text), bits);
      return fallback;
    }
    prefixes.push_back(prefix);
  }
  // A shorter prefix is a wider network, so ascending order puts the widest first; unique needs
  // equal values side by side. "64, 48, 64" becomes {48, 64}.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return prefixes;
}

}  // namespace

LoginPolicy ReadLoginPolicy() {
  LoginPolicy policy;
  LoginThrottleOptions& throttle = policy.throttle;
  throttle.failure_limit = static_cast<std::uint32_t>(
      ReadNumberSetting(QStringLiteral("LOGIN_FAILURE_LIMIT"), throttle.failure_limit, 0, 1'000'000));
  // The upper bound is the throttle's own max_penalty, so a configured starting value is not meant
  // to exceed that cap.
  throttle.penalty = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("LOGIN_PENALTY_SECONDS"), throttle.penalty.count(), 1, throttle.max_penalty.count()));
  throttle.exempt = ReadExemptBlocks();
  policy.block_failure_limit = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("LOGIN_BLOCK_FAILURE_LIMIT"), policy.block_failure_limit, 0, 1'000'000));
  policy.require_login = static_cast<int>(ReadNumberSetting(QStringLiteral("REQUIRE_LOGIN"), 0, 0, 2));
  LoginSchedulerOptions& scheduling = policy.scheduling;
  scheduling.max_successes_per_minute = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("LOGIN_SUCCESSES_PER_MINUTE"), scheduling.max_successes_per_minute, 0, 1'000'000));
  // The current prefixes are passed by value as the fallback, so assigning the result over them is
  // sound.
  policy.share_ipv4_prefixes =
      ReadSharePrefixes(QStringLiteral("LOGIN_SHARE_IPV4_PREFIXES"), 32, policy.share_ipv4_prefixes);
  policy.share_ipv6_prefixes =
      ReadSharePrefixes(QStringLiteral("LOGIN_SHARE_IPV6_PREFIXES"), 128, policy.share_ipv6_prefixes);
  return policy;
}

namespace {

// The executable's folder, with or without an application object (a
// --check-config runs before there is one).
QString ExecutableFolder() {
  if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

}  // namespace

std::string DatabaseSettingProblem(const QString& value) {
  const QString location = WithoutEnclosingQuotes(value).trimmed();
  if (IsPostgresLocation(location.toStdString())) return ConnectionProblem(location.toStdString());
  const std::string path = QDir(ExecutableFolder()).absoluteFilePath(location).toStdString();
  const std::optional<NamedStoreError> refusal = StoreFileRefusal(path);
  return refusal ? "'" + path + "' " + refusal->problem() : std::string();
}

std::string ReadDatabasePath() {
  const QString executable_folder = ExecutableFolder();
  const QString path = WithoutEnclosingQuotes(ReadSetting(QStringLiteral("DATABASE"))).trimmed();
  if (path.isEmpty()) {
    // A program with windows is a desktop user's: when it is installed where
    // it may not write, its store is the user's own.
    const bool desktop = QCoreApplication::instance() != nullptr && QCoreApplication::instance()->inherits("QApplication");
    return DefaultStorePath(executable_folder.toStdString(), desktop);
  }
  if (IsPostgresLocation(path.toStdString())) return path.toStdString();  // a URI, not a path
  return QDir(executable_folder).absoluteFilePath(path).toStdString();
}

std::chrono::seconds ReadDatabaseTimeout() {
  // The minimum of 1 matches what PostgresUserBackend requires of its time-out.
  return std::chrono::seconds(
      ReadNumberSetting(QStringLiteral("DATABASE_TIMEOUT"), kDefaultDatabaseTimeout.count(), 1, 3600));
}

ReloadPlan ServerReloadPlan(ControlRelay& relay) {
  ReloadPlan plan;
  plan.live_keys = ReloadableLimitSettings();
  plan.live_keys << QStringLiteral("LOGIN_FAILURE_LIMIT") << QStringLiteral("LOGIN_PENALTY_SECONDS")
                 << QStringLiteral("LOGIN_PENALTY_EXEMPT") << QStringLiteral("LOGIN_BLOCK_FAILURE_LIMIT")
                 << QStringLiteral("REQUIRE_LOGIN");
  plan.restart_keys = {QStringLiteral("DATABASE"),        QStringLiteral("DATABASE_TIMEOUT"),
                       QStringLiteral("CODE_PAGE"),       QStringLiteral("LISTEN_ADDRESS"),
                       QStringLiteral("IPV6_PREFIX_LENGTH"), QStringLiteral("METRICS_ADDRESS"),
                       QStringLiteral("SERVER_METRICS_ADDRESS"), QStringLiteral("LOGIN_SUCCESSES_PER_MINUTE"),
                       QStringLiteral("LOGIN_SHARE_IPV4_PREFIXES"), QStringLiteral("LOGIN_SHARE_IPV6_PREFIXES"),
                       QStringLiteral("AUDIT_DATABASE"), QStringLiteral("AUDIT_RETENTION_DAYS"),
                       QStringLiteral("AUDIT_SPOOL_BYTES"), QStringLiteral("INSTANCE_NAME"), QStringLiteral("SERVER_AUDIT_DATABASE")};
  plan.restart_keys += ConsoleSettingNames(QStringLiteral("SERVER_CONSOLE_ADDRESS"));
  plan.port_setting = QString::fromLatin1(ControlRelay::kPortSetting);
  plan.default_port = ControlRelay::kDefaultPort;
  plan.apply = [&relay] {
    const RelayLimits limits = ReadRelayLimits();
    const LoginPolicy policy = ReadLoginPolicy();
    relay.ApplySettings(limits, policy);
  };
  plan.record = [&relay](const std::string& line) { relay.RecordOperatorAction("reload", line); };
  return plan;
}

}  // namespace tarn
