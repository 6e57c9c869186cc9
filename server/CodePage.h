// Reading clients' texts as characters of their code page.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn {

// Converts texts from one code page (CP949 for Korean Windows clients) to
// UTF-8. Thread safe: every conversion uses a converter of its own.
class CodePageDecoder {
 public:
  // Throws std::invalid_argument when the system knows no such code page.
  explicit CodePageDecoder(std::string code_page);

  // The text in UTF-8, or nothing when its bytes are not a valid text of the
  // code page.
  std::optional<std::string> ToUtf8(std::string_view text) const;

  const std::string& code_page() const { return code_page_; }

 private:
  std::string code_page_;
};

}  // namespace tarn
