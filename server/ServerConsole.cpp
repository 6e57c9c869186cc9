#include "ServerConsole.h"

#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <iostream>

#include "console/ConsoleCommands.h"
#include "qt/Settings.h"
#include "UserCommands.h"

namespace tarn {
namespace {

bool IsPostgres(const std::string& database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

// The settings in force as the 설정 page shows them: every setting the
// programs know, "" for one not set, DATABASE hidden when it is a URI (it
// may hold a password).
ConsoleTexts SettingsInForce() {
  ConsoleTexts texts;
  for (const QString& name : KnownSettingNames()) {
    QString value;
    try {
      value = ReadListSetting(name);
    } catch (const std::exception&) {
      value = QStringLiteral("(읽을 수 없음)");
    }
    if (name == QStringLiteral("DATABASE") && IsPostgres(value.toStdString())) value = QStringLiteral("(PostgreSQL URI, 숨김)");
    texts.emplace_back(name.toStdString(), value.isEmpty() ? "(기본값)" : value.toStdString());
  }
  return texts;
}

ConsoleUser ToConsole(const UserFields& fields) {
  return {fields.user_id,      fields.allow_use,    fields.untildate,    fields.phone,
          fields.email,        fields.company_name, fields.company_code, fields.company_address};
}

UserFields FromConsole(const ConsoleUser& user) {
  return {user.user_id,      user.allow_use,    user.untildate,    user.phone,
          user.email,        user.company_name, user.company_code, user.company_address};
}

bool Matches(const UserRecord& user, const std::string& search) {
  if (search.empty()) return true;
  for (const std::string* field : {&user.user_id, &user.company_name, &user.phone, &user.email, &user.company_code}) {
    if (field->find(search) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t TotalBytes(const RelayStats& stats, bool in) {
  std::uint64_t total = 0;
  for (const RelayStats::Traffic& traffic : stats.traffic) total += (in ? traffic.bytes_in : traffic.bytes_out).load();
  return total;
}

}  // namespace

ConsoleSettings ReadConsoleSettings(const std::string& database) {
  ConsoleSettings settings;
  const auto text = [](const char* name) {
    try {
      return ReadSetting(QString::fromLatin1(name)).trimmed().toStdString();
    } catch (const SettingError& error) {
      std::fprintf(stderr, "setting %s: %s; using the default\n", name, error.what());
      return std::string();
    }
  };
  settings.address = text("CONSOLE_ADDRESS");
  settings.cert = text("CONSOLE_CERT");
  settings.key = text("CONSOLE_KEY");
  settings.plain_http = ReadNumberSetting(QStringLiteral("CONSOLE_PLAIN_HTTP"), 0, 0, 1) == 1;
  settings.session_idle =
      std::chrono::seconds(ReadNumberSetting(QStringLiteral("CONSOLE_SESSION_IDLE_SECONDS"), 900, 10, 86400));
  settings.accounts = text("CONSOLE_ACCOUNTS");
  if (settings.accounts.empty()) {
    settings.accounts = IsPostgres(database)
                            ? QDir(QCoreApplication::applicationDirPath()).filePath("Console.db").toStdString()
                            : database;
  } else if (QDir::isRelativePath(QString::fromStdString(settings.accounts))) {
    settings.accounts =
        QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromStdString(settings.accounts)).toStdString();
  }
  return settings;
}

std::unique_ptr<ConsoleService> StartServerConsole(ControlRelay& relay, UserStore& store, LogTail& log,
                                                   const std::string& database, std::ostream& notes) {
  const ConsoleSettings settings = ReadConsoleSettings(database);
  if (settings.address.empty()) return nullptr;
  ConsoleHooks hooks;
  hooks.program = "Tarn_Server";
  hooks.version = TARN_VERSION;
  hooks.status_fields = {{"사용자 저장소", IsPostgres(database) ? "PostgreSQL" : database},
                         {"한도", LimitsInForceLine(relay.Limits())}};
  struct Rates {
    std::chrono::steady_clock::time_point at{};
    std::uint64_t in = 0, out = 0;
  };
  auto rates = std::make_shared<Rates>();
  hooks.status = [&relay, rates] {
    ConnectionServer& server = relay.FServer();
    const std::vector<RoomStatus> rooms = relay.RoomsInUse();
    std::size_t viewers = 0;
    for (const RoomStatus& room : rooms) viewers += room.viewer_addresses.size();
    const RelayStats& stats = server.Stats();
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t in = TotalBytes(stats, true), out = TotalBytes(stats, false);
    std::string rate = "-";
    if (rates->at != std::chrono::steady_clock::time_point{}) {
      const double seconds = std::chrono::duration<double>(now - rates->at).count();
      if (seconds > 0) {
        rate = "받음 " + std::to_string(static_cast<long long>((in - rates->in) / seconds)) + " B/s, 보냄 " +
               std::to_string(static_cast<long long>((out - rates->out) / seconds)) + " B/s";
      }
    }
    *rates = {now, in, out};
    const int store_ok = stats.store_ok.load();
    return ConsoleTexts{
        {"서비스", server.IsActive() ? "서비스 중 :" + std::to_string(server.BindingPort()) : "서비스 멈춤"},
        {"연결", std::to_string(server.Connections())},
        {"사용 중인 방", std::to_string(rooms.size())},
        {"뷰어", std::to_string(viewers)},
        {"속도(지난 조회 뒤)", rate},
        {"보관 중인 바이트", std::to_string(relay.Budget().Reserved())},
        {"로그인 확인", "성공 " + std::to_string(stats.logins_true.load()) + ", 실패 " +
                            std::to_string(stats.logins_false.load())},
        {"저장소 상태", store_ok == 1 ? "정상" : store_ok == 0 ? "오류" : "아직 조회 없음"},
    };
  };
  hooks.rooms = [&relay] { return relay.RoomsInUse(); };
  hooks.settings = SettingsInForce;
  // The reload runs where SIGHUP's does, on the main thread, and says what
  // it did in the log.
  hooks.reload = [] { std::raise(SIGHUP); };
  auto throttle = std::make_shared<LoginThrottle>(LoginThrottleOptions{});
  hooks.sign_in_penalised = [throttle](const std::string& source) { return throttle->IsPenalised(source); };
  hooks.sign_in_result = [throttle](const std::string& source, const std::string& name, bool ok) {
    if (ok) {
      throttle->RecordSuccess(source, name);
    } else {
      throttle->RecordFailure(source, name);
    }
  };
  hooks.find_users = [&store](const std::string& search, std::size_t offset, std::size_t count) {
    ConsoleUserPage page;
    for (const UserRecord& user : store.ListUsers()) {
      if (!Matches(user, search)) continue;
      if (page.total >= offset && page.users.size() < count) page.users.push_back(ToConsole(user));
      ++page.total;
    }
    return page;
  };
  hooks.add_user = [&store](const ConsoleUser& user, const std::string& password) {
    store.AddUser(FromConsole(user), password);
  };
  hooks.change_user = [&store](const ConsoleUser& user, const std::string& password) {
    if (!store.UserExists(user.user_id)) throw std::runtime_error("그런 사용자가 없습니다.");
    store.UpdateUser(FromConsole(user), password.empty() ? std::nullopt : std::optional<std::string>(password));
  };
  hooks.delete_user = [&store](const std::string& user_id) {
    if (!store.UserExists(user_id)) return false;
    store.DeleteUser(user_id);
    return true;
  };
  return StartConsole(settings, log, std::move(hooks), notes);
}

int RunServerConsoleCommand(const std::vector<std::string>& args, const std::string& database) {
  return RunConsoleCommand(args, ReadConsoleSettings(database).accounts, std::cin, std::cout, std::cerr);
}

}  // namespace tarn
