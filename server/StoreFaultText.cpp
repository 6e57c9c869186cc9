#include "StoreFaultText.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

namespace tarn {

StoreFileState ReadStoreFileState(const std::string& location) {
  StoreFileState state;
  if (location.rfind("postgres", 0) == 0) return state;  // postgresql:// or postgres://
  state.is_file = true;
  std::error_code ignored;
  const std::filesystem::path file(location);
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  state.file_exists = std::filesystem::exists(file, ignored);
  if (state.file_exists) state.file_writable = ::access(file.c_str(), W_OK) == 0;
  // A folder that is not there is the opening's own error, said as such.
  state.folder_writable = !std::filesystem::exists(folder, ignored) || ::access(folder.c_str(), W_OK) == 0;
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) == 0) state.disk_full = space.f_bavail == 0;
  return state;
}

QString StoreFaultText(const std::string& error, const StoreFileState& state, const QString& folder) {
  const auto says = [&](const char* text) { return error.find(text) != std::string::npos; };
  if (says("database is not connected")) {
    return QStringLiteral("저장소가 열려 있지 않습니다. 시작할 때 열지 못한 원인을 고친 뒤 프로그램을 다시 시작하십시오.");
  }
  if (says("database or disk is full") || (state.is_file && state.disk_full)) {
    return QStringLiteral("디스크가 가득 찼습니다. 공간을 비운 뒤 다시 하십시오.");
  }
  if (says("readonly") || (state.is_file && state.file_exists && !state.file_writable)) {
    return QStringLiteral("저장소 파일이 읽기 전용입니다. 파일의 쓰기 권한을 확인하십시오.");
  }
  if (state.is_file && !state.folder_writable) {
    return QStringLiteral("저장소 폴더 %1에 쓸 수 없습니다. 저장소는 폴더에 임시 파일을 만들어야 합니다.").arg(folder);
  }
  if (says("database is locked") || says("database is busy")) {
    return QStringLiteral("다른 프로그램이 저장소를 쓰는 중입니다. 잠시 뒤 다시 하십시오.");
  }
  if (says("disk I/O error")) {
    return QStringLiteral("디스크를 읽거나 쓰지 못했습니다. 파일과 폴더의 권한, 디스크 상태를 확인하십시오.");
  }
  return {};
}

}  // namespace tarn
