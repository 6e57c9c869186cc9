// The console's pages, script and style, compiled into the program from
// common/console/assets/ (EmbedAssets.cmake): nothing is read from disk or
// fetched at run time.
//
// Thread safety: constant data; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tarn {

struct ConsoleAsset {
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// The asset served at `path` ("/index.html", "/assets/app.js"); nothing for
// any other path.
std::optional<ConsoleAsset> FindConsoleAsset(std::string_view path);

}  // namespace tarn
