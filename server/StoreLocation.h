// Where Tarn_Server's user store lives, and how a new SQLite store file is
// made: never in a system folder or one this user cannot write (such a
// command is refused, naming the file and the DATABASE setting), and always
// with the owner and group of the folder it is made in, so that a store
// created by root (`sudo Tarn_Server users add ...`) stays usable by the
// service's own user.
//
// Thread safety: plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "UserStore.h"

namespace tarn {

// A store that could not be opened or used, named: "user store
// /var/lib/tarn/Remote.db: SQLite3 error: ...". what() is UTF-8.
class NamedStoreError : public UserStoreError {
 public:
  // Why a new store file was not made (kNone: another error).
  enum class Refusal { kNone, kSystemFolder, kFolderNotWritable, kNoFolder };

  NamedStoreError(const std::string& location, const std::string& problem, Refusal refusal = Refusal::kNone,
                  std::string folder = {});
  Refusal refusal() const { return refusal_; }
  // The folder the refusal is about.
  const std::string& folder() const { return folder_; }
  // The store as named in the message: the file, or the URI without its
  // password.
  const std::string& store() const { return store_; }
  // The error without the store's name.
  const std::string& problem() const { return problem_; }

 private:
  std::string store_, problem_;
  Refusal refusal_;
  std::string folder_;
};

// The store named for people: a file's path as it is, a PostgreSQL URI with
// its password hidden (host and database kept).
std::string StoreName(const std::string& location);

// True for a folder of the system's own files: /, /usr and everything
// below it, /bin, /sbin, /lib*, /etc, /boot, /dev, /proc, /sys, /run.
bool IsSystemFolder(const std::string& folder);

// $XDG_DATA_HOME/tarn/Remote.db (default ~/.local/share/tarn/Remote.db).
std::string DataHomeStorePath();

// The store when DATABASE is empty: Remote.db beside the executable when
// that folder may take it (writable, no system folder) or the file there is
// writable already; otherwise, for a program with windows (`desktop`),
// DataHomeStorePath(), and for a command or a service that one when it
// exists, else the path beside the executable (whose creation is then
// refused, naming the file and DATABASE).
std::string DefaultStorePath(const std::string& executable_folder, bool desktop);

// Why CreateStoreFile would refuse to make the store file `location` (a
// system folder, no folder, a folder this user cannot write), or why an
// existing one is no file; nothing when the file is there or can be made
// (a PostgreSQL location: nothing).
std::optional<NamedStoreError> StoreFileRefusal(const std::string& location);

// Makes a missing SQLite store file empty (SQLite fills it), with the owner
// and group of its folder where this process may give them (as root). A
// folder under $XDG_DATA_HOME is made when missing. Raises NamedStoreError,
// creating nothing, for a system folder or a folder this user cannot write,
// with the DATABASE setting in the message. An existing file, and a
// PostgreSQL URI, are left alone.
void CreateStoreFile(const std::string& location);

// CreateStoreFile, then store.OpenStore(location, timeout); any error raised
// as NamedStoreError (the store keeps the state OpenStore left it in).
void OpenNamedStore(UserStore& store, const std::string& location,
                    std::chrono::seconds timeout = kDefaultDatabaseTimeout);

// `what` with the store's name in front, unless it names a store already.
std::string NameStoreInError(const std::string& location, const std::string& what);

}  // namespace tarn
