#include "Settings.h"

#include <QSettings>
#include <QVariant>
#include <cstdio>

#include "SystemLimits.h"

namespace tarn {
namespace {

// --config's file; empty: the user's Tarnwick.conf. Set at start only.
QString& SettingsFile() {
  static QString file;
  return file;
}

QSettings OpenSettings() {
  if (!SettingsFile().isEmpty()) return QSettings(SettingsFile(), QSettings::IniFormat);
  // Organisation "Tarnwick" with no application name: one file, Tarnwick.conf.
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tarnwick"));
}

std::string Quoted(const char* format, const QString& name) {
  std::string text = format;
  text.replace(text.find("%s"), 2, name.toStdString());
  return text;
}

}  // namespace

void UseSettingsFile(const QString& file) { SettingsFile() = file; }

QString ReadSetting(const QString& name) {
  QSettings settings = OpenSettings();
  const QVariant value = settings.value(name);
  if (!value.isValid()) return {};
  if (value.typeId() != QMetaType::QString) throw SettingError(Quoted("Invalid data type for '%s'", name));
  QString text = value.toString();
  if (const auto nul = text.indexOf(QChar(0)); nul >= 0) text.truncate(nul);
  return text;
}

QString ReadListSetting(const QString& name) {
  QSettings settings = OpenSettings();
  const QVariant value = settings.value(name);
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',');
  return ReadSetting(name);
}

QByteArray ReadWindowPlacement(const QString& window) {
  QSettings settings = OpenSettings();
  return settings.value(QStringLiteral("Windows/") + window).toByteArray();
}

void WriteWindowPlacement(const QString& window, const QByteArray& placement) {
  QSettings settings = OpenSettings();
  settings.setValue(QStringLiteral("Windows/") + window, placement);
}

void WriteSetting(const QString& name, const QString& value) {
  QSettings settings = OpenSettings();
  settings.setValue(name, value);
  settings.sync();
  if (settings.status() != QSettings::NoError) throw SettingError(Quoted("Failed to set data for '%s'", name));
}

std::int64_t ReadNumberSetting(const QString& name, std::int64_t fallback, std::int64_t minimum,
                               std::int64_t maximum) {
  QString text;
  try {
    text = ReadSetting(name).trimmed();
  } catch (const SettingError& error) {
    std::fprintf(stderr, "setting %s: %s; using %lld\n", qPrintable(name), error.what(),
                 static_cast<long long>(fallback));
    return fallback;
  }
  if (text.isEmpty()) return fallback;
  bool ok = false;
  const qlonglong number = text.toLongLong(&ok);
  if (!ok || number < minimum || number > maximum) {
    std::fprintf(stderr, "setting %s: '%s' is not a whole number from %lld to %lld; using %lld\n",
                 qPrintable(name), qPrintable(text), static_cast<long long>(minimum),
                 static_cast<long long>(maximum), static_cast<long long>(fallback));
    return fallback;
  }
  return number;
}

RelayLimits ReadRelayLimits() {
  RelayLimits limits;
  limits.max_message_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_MESSAGE_BYTES"), static_cast<std::int64_t>(limits.max_message_bytes), 0,
      std::int64_t{1} << 31));
  limits.max_text_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_TEXT_BYTES"), static_cast<std::int64_t>(limits.max_text_bytes), 0, std::int64_t{1} << 31));
  limits.send_timeout = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("SEND_TIMEOUT"), limits.send_timeout.count(), 0, 24 * 60 * 60));
  constexpr std::int64_t kMany = std::int64_t{1} << 40;
  limits.connections.max_connections = static_cast<std::size_t>(ReadNumberSetting(
      QStringLiteral("MAX_CONNECTIONS"), static_cast<std::int64_t>(DefaultMaxConnections()), 0, kMany));
  limits.connections.max_connections_per_address = static_cast<std::size_t>(
      ReadNumberSetting(QStringLiteral("MAX_CONNECTIONS_PER_ADDRESS"),
                        static_cast<std::int64_t>(limits.connections.max_connections_per_address), 0, kMany));
  limits.max_buffered_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_BUFFERED_BYTES"), static_cast<std::int64_t>(DefaultMaxBufferedBytes()), 0, kMany * 1024));
  limits.join_grace = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("JOIN_GRACE_SECONDS"), limits.join_grace.count(), 0, 24 * 60 * 60));
  limits.log_lines_per_second = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("LOG_LINES_PER_SECOND"), limits.log_lines_per_second, 0, 1'000'000));
  return limits;
}

std::string LimitsInForceLine(const RelayLimits& limits) {
  const auto number = [](const char* name, auto value) { return std::string(", ") + name + " " + std::to_string(value); };
  return "limits: " + DescribeProcessLimits(ProcessLimitsAtStart()) +
         "; MAX_CONNECTIONS " + std::to_string(limits.connections.max_connections) +
         number("MAX_CONNECTIONS_PER_ADDRESS", limits.connections.max_connections_per_address) +
         number("MAX_BUFFERED_BYTES", limits.max_buffered_bytes) +
         number("MAX_MESSAGE_BYTES", limits.max_message_bytes) +
         number("MAX_TEXT_BYTES", limits.max_text_bytes) +
         number("SEND_TIMEOUT", limits.send_timeout.count()) +
         number("JOIN_GRACE_SECONDS", limits.join_grace.count()) +
         number("LOG_LINES_PER_SECOND", limits.log_lines_per_second);
}

void ReportLimitsInForce(const RelayLimits& limits) {
  std::fprintf(stderr, "%s\n", LimitsInForceLine(limits).c_str());
}

std::string ReadCodePageSetting() {
  const QString code_page = ReadSetting(QStringLiteral("CODE_PAGE")).trimmed();
  return code_page.isEmpty() ? "CP949" : code_page.toStdString();
}

std::string ReadMetricsAddress(const QString& program_setting) {
  for (const QString& name : {program_setting, QStringLiteral("METRICS_ADDRESS")}) {
    try {
      const QString address = ReadSetting(name).trimmed();
      if (!address.isEmpty()) return address.toStdString();
    } catch (const SettingError& error) {
      std::fprintf(stderr, "setting %s: %s; metrics off\n", qPrintable(name), error.what());
      return {};
    }
  }
  return {};
}

}  // namespace tarn
