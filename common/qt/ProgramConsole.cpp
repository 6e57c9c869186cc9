/*
 * Feeds the browser console of a relay program: its settings, its live status texts and the hooks
 * that it calls, and runs the same console's commands from a terminal. RelayConsoleHooks in the
 * header ties these together: its status hook passes the relay's figures to RelayStatusTexts, and
 * AddProgramHooks fills the hooks that do not depend on the relay. State that must last between
 * calls, the login throttles and the last byte counts, sits in shared objects that the hooks
 * capture. BesideExecutable needs the application object, so RunConsoleCommandLine makes one
 * before it reads the accounts' location.
 */
#include "qt/ProgramConsole.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "console/ConsoleCommands.h"
#include "limits/LoginThrottle.h"
#include "limits/SourceKey.h"
#include "qt/Program.h"
#include "store/PostgresLocation.h"

namespace tarn {
namespace {

ConsoleTexts SettingsInForce() {
  ConsoleTexts texts;
  for (const QString& name : KnownSettingNames()) {
    QString value;
    // Caught per setting, so that one unreadable value does not hide the rest of the list.
    try {
      value = ReadListSetting(name);
    } catch (const std::exception&) {
      value = QStringLiteral("(읽을 수 없음)");
    }
    // A PostgreSQL location may hold a password (DATABASE, CONSOLE_ACCOUNTS,
    // AUDIT_DATABASE, ...): never shown, whichever setting holds it.
    if (IsPostgresLocation(value.trimmed().toStdString())) value = QStringLiteral("(PostgreSQL URI, 숨김)");
    // A missing setting and one set to nothing look alike here: both show as the default.
    texts.emplace_back(name.toStdString(), value.isEmpty() ? "(기본값)" : value.toStdString());
  }
  return texts;
}

std::uint64_t TotalBytes(const RelayStats& stats, bool in) {
  std::uint64_t total = 0;
  // Each counter is loaded on its own, so while traffic flows the sum is not a snapshot of one
  // instant.
  for (const RelayStats::Traffic& traffic : stats.traffic) total += (in ? traffic.bytes_in : traffic.bytes_out).load();
  return total;
}

}  // namespace

QStringList ConsoleSettingNames(const QString& program_setting) {
  return {program_setting,
          QStringLiteral("CONSOLE_ADDRESS"),
          QStringLiteral("CONSOLE_CERT"),
          QStringLiteral("CONSOLE_KEY"),
          QStringLiteral("CONSOLE_PLAIN_HTTP"),
          QStringLiteral("CONSOLE_SESSION_IDLE_SECONDS"),
          QStringLiteral("CONSOLE_ACCOUNTS")};
}

std::string BesideExecutable(const std::string& file) {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromStdString(file)).toStdString();
}

ConsoleSettings ReadConsoleSettings(const QString& program_setting, const std::string& default_accounts) {
  ConsoleSettings settings;
  // Gives "" for an unreadable setting as well as an empty one, so the fallbacks below treat both
  // alike.
  const auto text = [](const char* name) {
    try {
      return ReadSetting(QString::fromLatin1(name)).trimmed().toStdString();
    } catch (const SettingError& error) {
      std::fprintf(stderr, "setting %s: %s; using the default\n", name, error.what());
      return std::string();
    }
  };
  // The temporary from toLatin1() lives until the call returns, which is as long as text() needs
  // the pointer.
  settings.address = text(program_setting.toLatin1().constData());
  if (settings.address.empty()) settings.address = text("CONSOLE_ADDRESS");
  settings.cert = text("CONSOLE_CERT");
  settings.key = text("CONSOLE_KEY");
  settings.plain_http = ReadNumberSetting(QStringLiteral("CONSOLE_PLAIN_HTTP"), 0, 0, 1) == 1;
  settings.session_idle =
      std::chrono::seconds(ReadNumberSetting(QStringLiteral("CONSOLE_SESSION_IDLE_SECONDS"), 900, 10, 86400));
  // Quotes come off before the tests below, which would otherwise take a quoted absolute path or
  // URI for a relative path. The second trim removes spaces that stood inside the quotes.
  settings.accounts = WithoutEnclosingQuotes(QString::fromStdString(text("CONSOLE_ACCOUNTS"))).trimmed().toStdString();
  if (settings.accounts.empty()) {
    // The default is taken as given: only a configured path is resolved against the executable's
    // folder, so a caller that wants that for its default passes it through BesideExecutable
    // first.
    settings.accounts = default_accounts;
  } else if (!IsPostgresLocation(settings.accounts) && QDir::isRelativePath(QString::fromStdString(settings.accounts))) {
    settings.accounts = BesideExecutable(settings.accounts);
  }
  return settings;
}

void AddProgramHooks(ConsoleHooks& hooks) {
  hooks.settings = SettingsInForce;
  hooks.reload = [] {
    // Until the program watches for SIGHUP (a moment after its start), the
    // signal would end it: refuse rather than send it.
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    // An ignored signal would do no harm, but the reload would seem to succeed while nothing
    // happened.
    if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) {
      throw std::runtime_error("서비스가 아직 시작 중입니다. 잠시 후 다시 하세요.");
    }
    // With HangupWatch's handler in place this only writes a byte to its pipe. The reload runs
    // later on the event loop, so the hook's return does not mean that the new settings are in
    // force.
    std::raise(SIGHUP);
  };
  // As for relay logins: a penalty per address, and one per block of
  // addresses (SourceBlock) for a crowd spread over it.
  struct Throttles {
    LoginThrottle per_address{LoginThrottleOptions{}};
    LoginThrottle per_block{LoginThrottleOptions{.failure_limit = kSignInBlockFailureLimit}};
  };
  // Both hooks below share this one object, so failures recorded by one are seen by the other; it
  // lives as long as either hook or a copy of it.
  auto throttles = std::make_shared<Throttles>();
  hooks.sign_in_penalised = [throttles](const std::string& source) {
    return throttles->per_address.IsPenalised(source) || throttles->per_block.IsPenalised(SourceBlock(source));
  };
  hooks.sign_in_result = [throttles](const std::string& source, const std::string& name, bool ok) {
    if (ok) {
      throttles->per_address.RecordSuccess(source, name);
      throttles->per_block.RecordSuccess(SourceBlock(source), name);
    } else {
      throttles->per_address.RecordFailure(source, name);
      throttles->per_block.RecordFailure(SourceBlock(source), name);
    }
  };
}

ConsoleTexts RelayStatusTexts(bool active, std::int32_t port, std::size_t connections,
                              const std::vector<RoomStatus>& rooms, const RelayStats& stats,
                              std::uint64_t reserved, RateSince& last) {
  std::size_t viewers = 0;
  for (const RoomStatus& room : rooms) viewers += room.viewer_addresses.size();
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t in = TotalBytes(stats, true), out = TotalBytes(stats, false);
  std::string rate = "-";
  const double seconds = std::chrono::duration<double>(now - last.at).count();
  // The first look has no earlier counts to compare with and shows "-". After that, 3000 more
  // bytes in 2 seconds show as 1500 B/s, fractions cut off.
  if (last.at != std::chrono::steady_clock::time_point{} && seconds > 0) {
    rate = "받음 " + std::to_string(static_cast<long long>((in - last.in) / seconds)) + " B/s, 보냄 " +
           std::to_string(static_cast<long long>((out - last.out) / seconds)) + " B/s";
  }
  // Each look moves the starting point, so two pages that ask in turn through the same `last` each
  // see the rate since the other's look.
  last = {now, in, out};
  const int store_ok = stats.store_ok.load();
  ConsoleTexts texts = {
      {"서비스", active ? "서비스 중 :" + std::to_string(port) : "서비스 멈춤"},
      {"연결", std::to_string(connections)},
      {"사용 중인 방", std::to_string(rooms.size())},
      {"뷰어", std::to_string(viewers)},
      {"속도(지난 조회 뒤)", rate},
      {"보관 중인 바이트", std::to_string(reserved)},
  };
  // The login lines appear once the store's state is known or a login has been counted. A negative
  // store_ok means that no state is known yet.
  if (store_ok >= 0 || stats.logins_true.load() + stats.logins_false.load() > 0) {
    texts.emplace_back("로그인 확인", "성공 " + std::to_string(stats.logins_true.load()) + ", 실패 " +
                                         std::to_string(stats.logins_false.load()));
    texts.emplace_back("저장소 상태", store_ok == 1 ? "정상" : store_ok == 0 ? "오류" : "아직 조회 없음");
  }
  return texts;
}

int RunConsoleCommandLine(int argc, char** argv, const std::function<std::string()>& default_accounts) {
  // Read before QCoreApplication gets argc and argv, since it may take options that it recognises
  // out of them.
  const SubcommandLine line = ReadSubcommandLine(argc, argv);
  QCoreApplication app(argc, argv);  // for the executable's folder
  // The settings file must be chosen before anything reads a setting. Exit status 2 stands for a
  // bad --config, 1 for settings that cannot be read.
  if (!UseConfigArgument(line.config, ConsoleCommandsUsage())) return 2;
  std::string accounts;
  try {
    // Only the accounts are used, so the address setting named here has no effect.
    // default_accounts() runs inside the try, so what it throws is reported too.
    accounts = ReadConsoleSettings(QStringLiteral("CONSOLE_ADDRESS"), default_accounts()).accounts;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return 1;
  }
  return RunConsoleCommand(line.args, accounts, std::cin, std::cout, std::cerr);
}

}  // namespace tarn
