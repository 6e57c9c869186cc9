/*
 * Converts text from a named code page to UTF-8 through iconv. The constructor opens a converter
 * only to prove that the name is known, then keeps just the name. Each conversion opens its own,
 * and any failure yields no text rather than a partial one.
 */
#include "CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace tarn {
namespace {

class Converter {
 public:
  explicit Converter(const std::string& from) : handle_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(handle_);
  }
  // A copy would close the same handle twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

CodePageDecoder::CodePageDecoder(std::string code_page) : code_page_(std::move(code_page)) {
  if (!Converter(code_page_).ok()) throw std::invalid_argument("Unknown code page '" + code_page_ + "'");
}

std::optional<std::string> CodePageDecoder::ToUtf8(std::string_view text) const {
  Converter converter(code_page_);
  if (!converter.ok()) return std::nullopt;
  // Every character of a legacy code page needs at most 4 UTF-8 bytes.
  std::vector<char> out(text.size() * 4 + 4);
  char* in_cursor = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* out_cursor = out.data();
  std::size_t out_left = out.size();
  if (::iconv(converter.get(), &in_cursor, &in_left, &out_cursor, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;  // an invalid or incomplete sequence
  }
  // Null input makes iconv write out anything it still holds back; without this call the end of a
  // text could be lost.
  if (::iconv(converter.get(), nullptr, nullptr, &out_cursor, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  return std::string(out.data(), static_cast<std::size_t>(out_cursor - out.data()));
}

}  // namespace tarn
