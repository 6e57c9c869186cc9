#include "StoreLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "PostgresUserBackend.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabaseHint =
    "; set DATABASE in the settings file to the store's path, and name the file: Tarn_Server users --config "
    "/etc/tarn/Tarnwick.conf list (the options after `users`; for the program, Tarn_Server --config FILE)";

std::string DataHome() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification asks; with HOME
  // unset too, the result is /.local/share.
  if (data_home && data_home[0] == '/') return data_home;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share";
}

bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool Below(const std::string& path, const std::string& folder) {
  // The slash test keeps a mere name prefix from matching: /usr/bin is below /usr, but /usrdata is
  // not, since its character at index 4 is d.
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

NamedStoreError::NamedStoreError(const std::string& location, const std::string& problem, Refusal refusal,
                                 std::string folder)
    : UserStoreError("user store " + StoreName(location) + ": " + problem),
      store_(StoreName(location)),
      problem_(problem),
      refusal_(refusal),
      folder_(std::move(folder)) {}

std::string StoreName(const std::string& location) {
  return IsPostgresLocation(location) ? RedactedLocation(location) : location;
}

bool IsSystemFolder(const std::string& folder) {
  std::error_code error;
  // Links and dots are resolved first, so a link leading into /usr counts as /usr; if that fails,
  // the folder is judged as it was written.
  fs::path canonical = fs::weakly_canonical(fs::absolute(folder, error), error);
  const std::string path = error ? folder : canonical.lexically_normal().string();
  if (path == "/" || path.empty()) return true;
  for (const char* system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot", "/dev",
                             "/proc", "/sys", "/run"}) {
    if (Below(path, system)) return true;
  }
  return false;
}

std::string DataHomeStorePath() { return DataHome() + "/tarn/Remote.db"; }

std::string DefaultStorePath(const std::string& executable_folder, bool desktop) {
  const std::string beside = executable_folder + "/Remote.db";
  const bool folder_takes_it = !IsSystemFolder(executable_folder) && Writable(executable_folder);
  if (folder_takes_it || Writable(beside)) return beside;
  const std::string data_home = DataHomeStorePath();
  if (desktop || fs::exists(data_home)) return data_home;
  return beside;
}

std::optional<NamedStoreError> StoreFileRefusal(const std::string& location) {
  if (IsPostgresLocation(location)) return std::nullopt;
  std::error_code error;
  if (fs::exists(location, error)) {
    if (fs::is_directory(location, error)) {
      return NamedStoreError(location, "is a folder, not a store file" + std::string(kDatabaseHint));
    }
    return std::nullopt;
  }
  const fs::path file = fs::absolute(location, error);
  const std::string folder = file.parent_path().string();
  if (IsSystemFolder(folder)) {
    return NamedStoreError(location, "not created: " + folder + " is a system folder" + kDatabaseHint,
                           NamedStoreError::Refusal::kSystemFolder, folder);
  }
  if (!fs::exists(folder) && Below(folder, DataHome())) return std::nullopt;  // made with the file
  if (!fs::is_directory(folder)) {
    return NamedStoreError(location, "not created: there is no folder " + folder + kDatabaseHint,
                           NamedStoreError::Refusal::kNoFolder, folder);
  }
  if (!Writable(folder)) {
    return NamedStoreError(location, "not created: this user cannot write the folder " + folder + kDatabaseHint,
                           NamedStoreError::Refusal::kFolderNotWritable, folder);
  }
  return std::nullopt;
}

void CreateStoreFile(const std::string& location) {
  if (IsPostgresLocation(location)) return;
  std::error_code error;
  if (fs::exists(location, error)) return;
  if (std::optional<NamedStoreError> refusal = StoreFileRefusal(location)) throw *refusal;
  const fs::path file = fs::absolute(location, error);
  const std::string folder = file.parent_path().string();
  if (!fs::exists(folder)) fs::create_directories(folder, error);  // below $XDG_DATA_HOME only
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return;  // SQLite reports what is wrong
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) return;  // made meanwhile, or SQLite reports why not
  // Only root may give a file away; for anyone else the file is theirs as
  // any new file (the group follows the folder's where the folder says so).
  if (::geteuid() == 0 && ::fchown(descriptor, folder_info.st_uid, folder_info.st_gid) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(descriptor);
    ::unlink(file.c_str());
    throw NamedStoreError(location, "not created: cannot give it the folder's owner: " + reason);
  }
  ::close(descriptor);
}

void OpenNamedStore(UserStore& store, const std::string& location, std::chrono::seconds timeout) {
  try {
    CreateStoreFile(location);
    store.OpenStore(location, timeout);
  } catch (const NamedStoreError&) {
    // Must be caught ahead of its base std::exception: wrapped again, the error would name the
    // store twice and lose its refusal and folder.
    throw;
  } catch (const std::exception& error) {
    throw NamedStoreError(location, error.what());
  }
}

std::string NameStoreInError(const std::string& location, const std::string& what) {
  return what.rfind("user store ", 0) == 0 ? what : "user store " + StoreName(location) + ": " + what;
}

}  // namespace tarn
