// What is wrong with a user store file, in the operator's words: the
// administration window's error box says it in Korean beside the store's
// own message.
//
// Pure functions but ReadStoreFileState, which asks the file system; safe
// from any thread.
#pragma once

#include <QString>
#include <string>

namespace tarn {

// What the file system says about a store file and its folder.
struct StoreFileState {
  bool is_file = false;         // the location is a file path (not a PostgreSQL URI)
  bool file_exists = false;
  bool file_writable = true;
  bool folder_writable = true;  // SQLite writes its journal beside the file
  bool disk_full = false;       // no byte free for us on the folder's file system
};

// The state of the store at `location` now: for a PostgreSQL URI, only
// is_file false.
StoreFileState ReadStoreFileState(const std::string& location);

// The fault behind `error` (a store's message) in Korean, given `state`:
// "저장소가 열려 있지 않습니다 ...", "디스크가 가득 찼습니다", "저장소 파일이 읽기 전용입니다", "저장소 폴더 F에 쓸
// 수 없습니다 ...", "다른 프로그램이 저장소를 쓰는 중입니다 ...", "디스크를
// 읽거나 쓰지 못했습니다 ..."; empty when it is none of these.
QString StoreFaultText(const std::string& error, const StoreFileState& state, const QString& folder);

}  // namespace tarn
