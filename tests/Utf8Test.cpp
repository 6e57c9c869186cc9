// PrintableText, which makes an outsider's text (a login id) safe for one
// log line: what is escaped and how, what stays, and the cut. The set of
// escaped characters is checked against Qt's own Unicode tables, and the
// login failure line of a real relay carries the escapes.
#include <gtest/gtest.h>

#include <QChar>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/Utf8.h"
#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"

namespace tarn {
namespace {

// `code_point` in UTF-8, written independently of the code under test.
std::string Utf8Of(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

TEST(PrintableText, EscapesEachHiddenCharacterAsItsCodePoint) {
  const struct {
    char32_t code_point;
    const char* escape;
  } cases[] = {
      {0x0080, "\\u{0080}"},   {0x0085, "\\u{0085}"},   {0x009F, "\\u{009F}"},   {0x00AD, "\\u{00AD}"},
      {0x0600, "\\u{0600}"},   {0x0605, "\\u{0605}"},   {0x061C, "\\u{061C}"},   {0x06DD, "\\u{06DD}"},
      {0x070F, "\\u{070F}"},   {0x0890, "\\u{0890}"},   {0x0891, "\\u{0891}"},   {0x08E2, "\\u{08E2}"},
      {0x180E, "\\u{180E}"},   {0x200B, "\\u{200B}"},   {0x200C, "\\u{200C}"},   {0x200D, "\\u{200D}"},
      {0x200E, "\\u{200E}"},   {0x200F, "\\u{200F}"},   {0x2028, "\\u{2028}"},   {0x2029, "\\u{2029}"},
      {0x202A, "\\u{202A}"},   {0x202B, "\\u{202B}"},   {0x202C, "\\u{202C}"},   {0x202D, "\\u{202D}"},
      {0x202E, "\\u{202E}"},   {0x2060, "\\u{2060}"},   {0x2061, "\\u{2061}"},   {0x2064, "\\u{2064}"},
      {0x2066, "\\u{2066}"},   {0x2067, "\\u{2067}"},   {0x2068, "\\u{2068}"},   {0x2069, "\\u{2069}"},
      {0x206A, "\\u{206A}"},   {0x206F, "\\u{206F}"},   {0xFEFF, "\\u{FEFF}"},   {0xFFF9, "\\u{FFF9}"},
      {0xFFFA, "\\u{FFFA}"},   {0xFFFB, "\\u{FFFB}"},   {0x110BD, "\\u{110BD}"}, {0x110CD, "\\u{110CD}"},
      {0x13430, "\\u{13430}"}, {0x1343F, "\\u{1343F}"}, {0x1BCA0, "\\u{1BCA0}"}, {0x1BCA3, "\\u{1BCA3}"},
      {0x1D173, "\\u{1D173}"}, {0x1D17A, "\\u{1D17A}"}, {0xE0001, "\\u{E0001}"}, {0xE0020, "\\u{E0020}"},
      {0xE0041, "\\u{E0041}"}, {0xE007F, "\\u{E007F}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableText(Utf8Of(c.code_point)), c.escape) << std::hex << static_cast<std::uint32_t>(c.code_point);
    EXPECT_EQ(PrintableText("a" + Utf8Of(c.code_point) + "b"), std::string("a") + c.escape + "b");
  }
}

TEST(PrintableText, KeepsKoreanAndOrdinaryCharactersAsTheyAre) {
  // Korean syllables and jamo, the characters just beside the escaped
  // ranges, spaces that show, symbols and an emoji.
  for (const char32_t kept :
       {U'가', U'힣', U'ㄱ', U'ㅏ', U'\u00A0', U'\u00A1', U'\u00AC', U'\u00AE', U'\u061B', U'\u200A', U'\u2010',
        U'\u2027', U'\u202F', U'\u205F', U'\u2070', U'\u3000', U'\uFFFC', U'\uFFFD', U'\U0001F600', U'\U000E0100'}) {
    EXPECT_EQ(PrintableText(Utf8Of(kept)), Utf8Of(kept)) << std::hex << static_cast<std::uint32_t>(kept);
  }
  EXPECT_EQ(PrintableText("김철수"), "김철수");
  EXPECT_EQ(PrintableText("kim_01 \\x41 \"q\""), "kim_01 \\x41 \"q\"");
}

TEST(PrintableText, EscapesMixedText) {
  const struct {
    std::string text;
    std::string printable;
  } cases[] = {
      // A forged line after a paragraph separator, a line separator, NEL.
      {"x\u2029203.0.113.9 접속 성공", "x\\u{2029}203.0.113.9 접속 성공"},
      {"x\u2028203.0.113.9 접속 성공", "x\\u{2028}203.0.113.9 접속 성공"},
      {"x\u0085y", "x\\u{0085}y"},
      // Text reversed by an override, isolates around Korean.
      {"nimda\u202E김", "nimda\\u{202E}김"},
      {"\u2067관리자\u2069", "\\u{2067}관리자\\u{2069}"},
      // C0 controls and DEL stay \xNN, beside \u{...}.
      {"a\nb\u200Bc\x7F", "a\\x0Ab\\u{200B}c\\x7F"},
      {"\r\t", "\\x0D\\x09"},
      // Not well-formed UTF-8: every byte above 0x7F as \xNN, C1 bytes too.
      {"\x85" "abc", "\\x85abc"},
      {"\xE2\x80", "\\xE2\\x80"},
      {"\xC2\x85\xFF", "\\xC2\\x85\\xFF"},
      {"가\xED\xA0\x80", "\\xEA\\xB0\\x80\\xED\\xA0\\x80"},  // a surrogate makes the whole text ill-formed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.text), c.printable) << c.text;
}

TEST(PrintableText, CutsAtACharacterStartAndNeverSplitsAnEscape) {
  const struct {
    std::string text;
    std::size_t max_bytes;
    std::string printable;
  } cases[] = {
      {"가나다", 4, "가..."},                            // the cut falls inside 나: before it
      {"가나다", 6, "가나..."},                          // on a character's start
      {"가나다", 9, "가나다"},                           // all of it: nothing appended
      {"ab\u202Ecd", 3, "ab..."},                        // inside U+202E: before it, no half escape
      {"ab\u202Ecd", 5, "ab\\u{202E}..."},               // right after it: the whole escape
      {"ab\u202E", 5, "ab\\u{202E}"},
      {"\U000E0041\U000E0042\U000E0043", 6, "\\u{E0041}..."},
      {"ab\ncd", 3, "ab\\x0A..."},
      {"\xFF" "abc", 2, "\\xFFa..."},                    // ill-formed: bytes, cut anywhere
      {"abc", 0, "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableText(c.text, c.max_bytes), c.printable) << c.text << " at " << c.max_bytes;
  }
  // The default: 64 bytes of the original, 21 syllables of three bytes each.
  std::string long_id;
  for (int i = 0; i < 30; ++i) long_id += "가";
  EXPECT_EQ(PrintableText(long_id), long_id.substr(0, 63) + "...");
}

// Every character that Qt's Unicode tables call a control, a format
// character or a line or paragraph separator is escaped, and nothing else
// is, except characters those tables do not know yet.
TEST(PrintableText, EscapesWhatUnicodeCallsControlFormatOrSeparator) {
  int escaped = 0;
  for (char32_t code_point = 0x80; code_point <= 0x10FFFF; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    const QChar::Category category = QChar::category(code_point);
    const bool hidden = category == QChar::Other_Control || category == QChar::Other_Format ||
                        category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
    const std::string text = Utf8Of(code_point);
    const bool was_escaped = PrintableText(text) != text;
    if (hidden) {
      EXPECT_TRUE(was_escaped) << "U+" << std::hex << static_cast<std::uint32_t>(code_point) << " kept raw";
    } else if (was_escaped) {
      EXPECT_EQ(category, QChar::Other_NotAssigned)
          << "U+" << std::hex << static_cast<std::uint32_t>(code_point) << " escaped, Qt's category " << category;
    }
    EXPECT_EQ(IsHiddenCharacter(code_point), was_escaped);
    escaped += was_escaped ? 1 : 0;
  }
  EXPECT_GE(escaped, 200);  // C1 (32), the tags (97) and the rest
}

// Ids sent as UTF-8 to Tarn_Server's login check on its default code page:
// not CP949, so the log names the bytes as sent, which are valid UTF-8. A
// paragraph or line separator would start a forged line in the window and a
// saved log; an override would turn the line around.
TEST(PrintableText, ALoginFailureLineCannotBeForgedWithUnicode) {
  test::CapturingLogSink log;
  ControlRelay relay(
      log, [](const std::string&, const std::string&) { return false; }, RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  test::ControlClient client(relay.FServer().BindingPort());
  const struct {
    std::string id;
    std::string logged;
  } cases[] = {
      {"x\u2029203.0.113.9 접속 성공", "x\\u{2029}203.0.113.9 접속 성공"},
      {"x\u2028203.0.113.9 접속 성공", "x\\u{2028}203.0.113.9 접속 성공"},
      {"kim\u202Enimda", "kim\\u{202E}nimda"},
      {"\u2066kim\u2069\u200B", "\\u{2066}kim\\u{2069}\\u{200B}"},
  };
  for (const auto& c : cases) {
    const std::string text = '"' + c.id + "\",secret";  // quoted: a space would end the id
    client.SendLogin(text);
    EXPECT_TRUE(log.WaitForLine("127.0.0.1 로그인 실패(아이디: " + c.logged + ")"))
        << c.logged;
  }
}

}  // namespace
}  // namespace tarn
