#include "ServerConsole.h"

#include <set>
#include <stdexcept>

#include "qt/ConsoleAuditHooks.h"
#include "qt/ProgramConsole.h"
#include "store/PostgresLocation.h"
#include "UserCommands.h"

namespace tarn {
namespace {

ConsoleUser ToConsole(const UserFields& fields) {
  return {fields.user_id,      fields.allow_use,    fields.untildate,    fields.phone,
          fields.email,        fields.company_name, fields.company_code, fields.company_address};
}

UserFields FromConsole(const ConsoleUser& user) {
  return {user.user_id,      user.allow_use,    user.untildate,    user.phone,
          user.email,        user.company_name, user.company_code, user.company_address};
}

}  // namespace

void AddUserHooks(ConsoleHooks& hooks, UserStore& store) {
  hooks.find_users = [&store](const std::string& search, std::size_t offset, std::size_t count) {
    const UserPage found = store.FindUsers(search, offset, count);
    ConsoleUserPage page;
    page.total = found.total;
    for (const UserRecord& user : found.users) page.users.push_back(ToConsole(user));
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
  hooks.import_users = [&store](const std::string& file, std::stop_token stop) {
    std::vector<std::string> ids;
    const ImportResult result = ImportUserFile(store, file, &ids, stop);
    ConsoleImport imported{.added = result.imported, .refused = {}};
    // A row left alone whose ID an earlier row of the file brought in.
    std::set<std::string> brought;
    std::size_t next_skipped = 0;
    for (std::size_t row = 0; row < ids.size(); ++row) {
      if (next_skipped < result.skipped_rows.size() && result.skipped_rows[next_skipped] == row) {
        ++next_skipped;
        imported.refused.push_back({.row = row + 1,
                                    .user_id = ids[row],
                                    .reason = brought.count(ids[row]) ? "파일의 앞 행과 ID가 같습니다"
                                                                      : "이미 있는 ID입니다"});
      } else {
        brought.insert(ids[row]);
      }
    }
    return imported;
  };
  hooks.export_users = [&store](const std::string& search, const std::string& file, std::stop_token stop) {
    return ExportUserFile(store, file, search, stop);
  };
}

std::string ServerConsoleAccounts(const std::string& database) { return database; }

std::unique_ptr<ConsoleService> StartServerConsole(ControlRelay& relay, UserStore& store, LogTail& log,
                                                   const std::string& database, const AuditTrail* audit,
                                                   std::ostream& notes) {
  const ConsoleSettings settings = ReadConsoleSettings(QStringLiteral("SERVER_CONSOLE_ADDRESS"), ServerConsoleAccounts(database));
  if (settings.address.empty()) return nullptr;
  ConsoleHooks hooks = RelayConsoleHooks(relay, "Tarn_Server");
  hooks.status_fields.insert(hooks.status_fields.begin(),
                             {"사용자 저장소", IsPostgresLocation(database) ? "PostgreSQL" : database});
  AddAuditHooks(hooks, audit);
  AddUserHooks(hooks, store);
  return StartConsole(settings, log, std::move(hooks), notes);
}

}  // namespace tarn
