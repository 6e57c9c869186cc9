#include "ServerSettings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <stdexcept>

#include "limits/AddressBlock.h"
#include "PostgresUserBackend.h"
#include "qt/Settings.h"
#include "StoreLocation.h"

namespace tarn {
namespace {

std::vector<AddressBlock> ReadExemptBlocks() {
  const QString name = QStringLiteral("LOGIN_PENALTY_EXEMPT");
  try {
    return ParseAddressBlocks(ReadListSetting(name).toStdString());
  } catch (const std::exception& error) {  // SettingError or std::invalid_argument
    std::fprintf(stderr, "setting %s: %s; using none\n", qPrintable(name), error.what());
    return {};
  }
}

}  // namespace

LoginPolicy ReadLoginPolicy() {
  LoginPolicy policy;
  LoginThrottleOptions& throttle = policy.throttle;
  throttle.failure_limit = static_cast<std::uint32_t>(
      ReadNumberSetting(QStringLiteral("LOGIN_FAILURE_LIMIT"), throttle.failure_limit, 0, 1'000'000));
  throttle.penalty = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("LOGIN_PENALTY_SECONDS"), throttle.penalty.count(), 1, throttle.max_penalty.count()));
  throttle.exempt = ReadExemptBlocks();
  policy.require_login = static_cast<int>(ReadNumberSetting(QStringLiteral("REQUIRE_LOGIN"), 0, 0, 2));
  return policy;
}

std::string ReadDatabasePath() {
  const QString executable_folder = QCoreApplication::applicationDirPath();
  const QString path = ReadSetting(QStringLiteral("DATABASE")).trimmed();
  if (path.isEmpty()) {
    // A program with windows is a desktop user's: when it is installed where
    // it may not write, its store is the user's own.
    const bool desktop = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    return DefaultStorePath(executable_folder.toStdString(), desktop);
  }
  if (IsPostgresLocation(path.toStdString())) return path.toStdString();  // a URI, not a path
  return QDir(executable_folder).absoluteFilePath(path).toStdString();
}

std::chrono::seconds ReadDatabaseTimeout() {
  return std::chrono::seconds(
      ReadNumberSetting(QStringLiteral("DATABASE_TIMEOUT"), kDefaultDatabaseTimeout.count(), 1, 3600));
}

}  // namespace tarn
