/*
 * Checks the form of the whole command line first, then opens the accounts' store and runs the
 * command on it. A usage mistake therefore returns 2 before the store is opened, which could make
 * a file, and before the password is read. What the store throws ends in one handler that turns it
 * into a message and 1.
 */
#include "console/ConsoleCommands.h"

#include <exception>

#include "console/ConsoleAccounts.h"

namespace tarn {

std::string ConsoleCommandsUsage() {
  return "usage: console add NAME --role viewer|admin   (the password: one line on stdin)\n"
         "       console list\n"
         "       console delete NAME\n";
}

int RunConsoleCommand(const std::vector<std::string>& args, const std::string& accounts, std::istream& in,
                      std::ostream& out, std::ostream& err) {
  const auto usage = [&err](const std::string& why) {
    err << "error: " << why << '\n' << ConsoleCommandsUsage();
    return 2;
  };
  if (args.empty()) return usage("a console command is needed");
  const std::string& command = args[0];
  // Set for "add" alone, where an unknown role returns early, so the dereference further down
  // holds.
  std::optional<ConsoleRole> role;
  if (command == "add") {
    if (args.size() != 4 || args[2] != "--role") return usage("console add NAME --role viewer|admin");
    role = ParseRole(args[3]);
    if (!role) return usage("--role is viewer or admin, not '" + args[3] + "'");
  } else if (command == "list") {
    if (args.size() != 1) return usage("console list takes nothing more");
  } else if (command == "delete") {
    if (args.size() != 2) return usage("console delete NAME");
  } else {
    return usage("unknown console command '" + command + "'");
  }
  try {
    ConsoleAccounts store(accounts);
    if (command == "add") {
      std::string password;
      // Input that ends at once leaves the password empty, which Add refuses by its length before
      // inserting anything.
      std::getline(in, password);
      // getline drops the line feed only; a line ending in CR LF would otherwise store the CR as
      // part of the password.
      if (!password.empty() && password.back() == '\r') password.pop_back();
      store.Add(args[1], *role, password);
      out << "console account '" << args[1] << "' added (" << RoleName(*role) << ")\n";
    } else if (command == "list") {
      for (const ConsoleAccount& account : store.List()) out << account.name << ' ' << RoleName(account.role) << '\n';
    } else {
      if (!store.Remove(args[1])) {
        err << "error: no console account '" << args[1] << "'\n";
        return 1;
      }
      out << "console account '" << args[1] << "' deleted\n";
    }
    return 0;
  } catch (const std::exception& error) {
    err << "error: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace tarn
