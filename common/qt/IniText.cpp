/*
 * Cuts a settings file into lines, works out what each line is, and edits one value in place. The
 * constructor splits the bytes and Index() marks each line's kind, its section and, for key lines,
 * where the raw value lies; lookups, key lists and Set all rely on those marks, so a change to a
 * line's text or to the order of lines_ has to be followed by Index(). bytes() joins the lines
 * again. DecodeIniValue and EncodeIniString stand apart from the class and turn raw values, as
 * RawValue returns and Set takes them, into strings and back.
 */
#include "qt/IniText.h"

#include <QSet>

namespace tarn {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

qsizetype SkipBlanks(const QByteArray& text, qsizetype from) {
  while (from < text.size() && IsBlank(text[from])) ++from;
  return from;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key as QSettings writes it: %XX for a byte, %UXXXX for a character.
QString DecodeKey(const QByteArray& raw) {
  QString key;
  // Bytes are gathered before decoding because one character may span several of them: "%C3%A9" is
  // a single "é", while either byte decoded alone would be invalid.
  QByteArray pending;  // UTF-8 bytes not yet decoded
  for (qsizetype i = 0; i < raw.size(); ++i) {
    // The form takes six characters, the last at i + 5. If the four after 'U' are not hex, the '%'
    // falls through and is kept as a plain character.
    if (raw[i] == '%' && i + 5 < raw.size() && raw[i + 1] == 'U') {
      bool ok = false;
      const uint code = raw.mid(i + 2, 4).toUInt(&ok, 16);
      if (ok) {
        // The gathered bytes come before this character in the key, so they are decoded first to
        // keep the order.
        key += QString::fromUtf8(pending);
        pending.clear();
        key += QChar(char16_t(code));
        i += 5;
        continue;
      }
    }
    if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      pending += char(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
      continue;
    }
    // A backslash stands for the '/' that separates groups in a QSettings key, so "a\b" is the key
    // "a/b".
    pending += raw[i] == '\\' ? '/' : raw[i];
  }
  return key + QString::fromUtf8(pending);
}

// QSettings' reading of "@Type(...)" and "@@".
QVariant StringToVariant(const QString& text) {
  if (!text.startsWith('@')) return text;
  if (text.endsWith(')')) {
    // "@String(" is 8 characters long, so "@String(abc)" loses those and the closing parenthesis
    // and gives "abc".
    if (text.startsWith(QLatin1String("@String("))) return text.mid(8).chopped(1);
    if (text == QLatin1String("@Invalid()")) return {};
    for (const char* kind : {"@ByteArray(", "@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
      if (text.startsWith(QLatin1String(kind))) return text.toUtf8();  // not text
    }
  }
  // A doubled '@' marks a text that really begins with one: "@@home" is "@home". EncodeIniString
  // writes it this way.
  if (text.startsWith(QLatin1String("@@"))) return text.mid(1);
  return text;
}

// Removes blanks from the end but never goes below `limit` characters; the caller sets it so that
// blanks written as escapes survive.
void ChopTrailingBlanks(QString& text, qsizetype limit) {
  while (text.size() > limit && (text.back() == ' ' || text.back() == '\t')) text.chop(1);
}

}  // namespace

IniText::IniText(const QByteArray& bytes) {
  qsizetype begin = 0;
  while (begin < bytes.size()) {
    qsizetype end = bytes.indexOf('\n', begin);
    Line line;
    if (end < 0) {
      line.text = bytes.mid(begin);
      begin = bytes.size();
    } else {
      line.text = bytes.mid(begin, end - begin);
      line.end = "\n";
      begin = end + 1;
    }
    // The '\r' moves to the line's end, so it cannot become part of a value and bytes() still
    // gives it back.
    if (line.text.endsWith('\r')) {
      line.text.chop(1);
      line.end.prepend('\r');
    }
    lines_.push_back(std::move(line));
  }
  Index();
}

// Rebuilds the marks of every line from its text alone. value_begin and value_end are set just for
// lines with a '=', so they may be read only where `key` is not empty.
void IniText::Index() {
  bool top_level = true;  // keys before any section belong to [General]
  for (Line& line : lines_) {
    const qsizetype first = SkipBlanks(line.text, 0);
    line.section = line.comment = line.stray = false;
    line.key.clear();
    line.top_level = top_level;
    if (first >= line.text.size()) continue;
    const char c = line.text[first];
    if (c == '#' || c == ';') {
      line.comment = true;
      continue;
    }
    if (c == '[') {
      line.section = true;
      // A header without its ']' takes the rest of the line as its name, so "[General" still opens
      // the top-level section.
      qsizetype close = line.text.indexOf(']', first);
      if (close < 0) close = line.text.size();
      const QByteArray name = line.text.mid(first + 1, close - first - 1).trimmed();
      top_level = name.compare("general", Qt::CaseInsensitive) == 0;
      line.top_level = top_level;
      continue;
    }
    const qsizetype equals = line.text.indexOf('=', first);
    if (equals < 0) {  // no key: QSettings skips it too
      line.stray = true;
      continue;
    }
    line.key = DecodeKey(line.text.mid(first, equals - first).trimmed());
    // The value ends at a ';' outside quotes (a comment), as QSettings reads it.
    const qsizetype value_begin = SkipBlanks(line.text, equals + 1);
    // For "A=1 ; note" the value begins at 2, the scan stops at the ';' at 5 - 1 = 4, and dropping
    // the blank gives an end of 3, so the raw value is "1".
    qsizetype end = value_begin;
    bool quoted = false;
    for (; end < line.text.size(); ++end) {
      const char v = line.text[end];
      if (v == '\\') {
        // Skips the escaped character, so that \" does not open or close quotes. After a backslash
        // that ends the line this steps one past the text, which the std::min below corrects.
        ++end;
      } else if (v == '"') {
        quoted = !quoted;
      } else if (v == ';' && !quoted) {
        break;
      }
    }
    end = std::min(end, line.text.size());
    while (end > value_begin && IsBlank(line.text[end - 1])) --end;
    line.value_begin = value_begin;
    line.value_end = end;
  }
}

std::optional<std::size_t> IniText::LastKeyLine(const QString& name) const {
  // Searches from the end so that the last of repeated keys is found. Set uses the same search, so
  // it changes the very line that RawValue reads.
  for (std::size_t i = lines_.size(); i-- > 0;) {
    if (lines_[i].top_level && !lines_[i].key.isEmpty() && lines_[i].key == name) return i;
  }
  return std::nullopt;
}

std::optional<QByteArray> IniText::RawValue(const QString& name) const {
  const auto index = LastKeyLine(name);
  if (!index) return std::nullopt;
  const Line& line = lines_[*index];
  return line.text.mid(line.value_begin, line.value_end - line.value_begin);
}

QStringList IniText::TopLevelKeys() const {
  QStringList keys;
  QSet<QString> seen;
  for (const Line& line : lines_) {
    if (line.top_level && !line.key.isEmpty() && !seen.contains(line.key)) {
      seen.insert(line.key);
      keys << line.key;
    }
  }
  return keys;
}

QStringList IniText::StrayLines() const {
  QStringList stray;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].top_level && lines_[i].stray) {
      stray << QStringLiteral("line %1: %2").arg(i + 1).arg(QString::fromUtf8(lines_[i].text.trimmed()));
    }
  }
  return stray;
}

QByteArray IniText::LineEnd() const {
  // The first line that has an end decides for added lines, so a file written with "\r\n" gets
  // "\r\n" again; a file without line ends gets "\n".
  for (const Line& line : lines_) {
    if (!line.end.isEmpty()) return line.end;
  }
  return "\n";
}

void IniText::Set(const QString& name, const QByteArray& raw) {
  if (const auto index = LastKeyLine(name)) {
    Line& line = lines_[*index];
    // Puts `raw` between the two offsets, which keeps the key, the blanks and a trailing comment.
    // The offsets no longer fit the new text until Index() runs.
    line.text = line.text.left(line.value_begin) + raw + line.text.mid(line.value_end);
    Index();
    return;
  }
  const QByteArray end = LineEnd();
  Line added;
  added.text = name.toUtf8() + '=' + raw;
  added.end = end;
  // Where [General] ends: after its last key line, or after a commented
  // example of this key ("# NAME=...").
  std::optional<std::size_t> general_header, last_key, example;
  bool any_section = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.section) {
      any_section = true;
      if (line.top_level && !general_header) general_header = i;
    }
    if (!line.top_level) continue;
    if (!line.key.isEmpty()) last_key = i;
    if (line.comment) {
      // Drops the comment sign and blanks. For the key PORT, "# PORT = 1" matches, but "# PORTS=1"
      // does not, since 'S' and not '=' follows the name. With several examples the last one is
      // used.
      QByteArray body = line.text.trimmed().mid(1).trimmed();
      if (body.startsWith(name.toUtf8()) && body.mid(name.toUtf8().size()).trimmed().startsWith('=')) example = i;
    }
  }
  // An example wins over the last key so that the new line stands beside its explanation; a
  // [General] section without either gets the line right below its header.
  std::optional<std::size_t> after = example ? example : last_key ? last_key : general_header;
  std::vector<Line> insert{added};
  std::size_t at = 0;
  if (after) {
    at = *after + 1;
  } else if (any_section) {
    // Top-level keys come first, under their own header.
    Line header;
    header.text = "[General]";
    header.end = end;
    Line blank;
    blank.end = end;
    insert = {header, added, blank};
    at = 0;
  } else {
    // A file with lines but no section needs no header, because keys before the first section are
    // top-level already; the line simply goes at the end.
    if (lines_.empty()) {
      Line header;
      header.text = "[General]";
      header.end = end;
      insert = {header, added};
    }
    at = lines_.size();
  }
  if (at > 0 && lines_[at - 1].end.isEmpty()) lines_[at - 1].end = end;  // a last line without its end
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  Index();
}

QByteArray IniText::bytes() const {
  QByteArray all;
  for (const Line& line : lines_) all += line.text + line.end;
  return all;
}

// Walks the raw value once, gathering plain bytes in `pending` and decoding them as one run
// whenever an escape, a quote or a separating comma interrupts them. For a\x41, "b " the result is
// the list "aA" and "b ": the comma ends the first item, and the quotes keep the second one's
// blank.
QVariant DecodeIniValue(const QByteArray& raw) {
  // QSettings' own reading: quotes, backslash escapes, an unquoted comma
  // makes a list.
  QString current;
  QStringList list;
  bool is_list = false, in_quotes = false, current_quoted = false;
  // How many characters at the front of `current` came through escapes or quotes and must survive
  // the trimming of trailing blanks.
  qsizetype chop_limit = 0;
  QByteArray pending;  // UTF-8 bytes of plain text
  const auto flush = [&] {
    current += QString::fromUtf8(pending);
    pending.clear();
  };
  qsizetype i = SkipBlanks(raw, 0);
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      flush();
      ++i;
      if (i >= raw.size()) break;
      const char e = raw[i++];
      static const char kEscapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                         {'r', '\r'}, {'t', '\t'}, {'v', '\v'},  {'"', '"'},
                                         {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
      bool done = false;
      for (const auto& escape : kEscapes) {
        if (e == escape[0]) {
          current += QLatin1Char(escape[1]);
          done = true;
          break;
        }
      }
      if (done) continue;
      if (e == 'x') {
        // Takes as many hex digits as follow, not just two, and keeps the low 16 bits.
        // EncodeIniString has to allow for this.
        uint value = 0;
        while (i < raw.size() && HexValue(raw[i]) >= 0) value = value * 16 + HexValue(raw[i++]);
        current += QChar(char16_t(value));
      } else if (e >= '0' && e <= '7') {
        // Octal digits likewise: "\101" is 64 + 0 + 1 = 65, an 'A'.
        uint value = e - '0';
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '7') value = value * 8 + (raw[i++] - '0');
        current += QChar(char16_t(value));
      }
      // Reached also after an unknown escape such as "\q", which adds nothing to the text.
      chop_limit = current.size();
      continue;
    }
    if (c == '"') {
      flush();
      ++i;
      current_quoted = true;
      in_quotes = !in_quotes;
      // Blanks after a closing quote do not count, while text after them is joined on: "a" b, with
      // the a quoted, reads as "ab".
      if (!in_quotes) i = SkipBlanks(raw, i);
      chop_limit = current.size();
      continue;
    }
    if (c == ',' && !in_quotes) {
      flush();
      if (!current_quoted) ChopTrailingBlanks(current, chop_limit);
      is_list = true;
      list << current;
      current.clear();
      current_quoted = false;
      chop_limit = 0;
      i = SkipBlanks(raw, i + 1);
      continue;
    }
    pending += c;
    ++i;
  }
  flush();
  if (!current_quoted) ChopTrailingBlanks(current, chop_limit);
  if (is_list) {
    // List items stay plain strings: the "@Type(...)" forms are interpreted for single values
    // only.
    list << current;
    return list;
  }
  return StringToVariant(current);
}

// Builds the raw value by writing runs of plain characters as UTF-8 and escapes in between, then
// decides on quotes at the end, when the whole text has been seen.
QByteArray EncodeIniString(const QString& text) {
  const QString value = text.startsWith('@') ? '@' + text : text;
  QByteArray result;
  QString plain;  // characters written as UTF-8
  bool needs_quotes = false, hex_before = false;
  const auto flush = [&] {
    result += plain.toUtf8();
    plain.clear();
  };
  for (const QChar ch : value) {
    const char16_t code = ch.unicode();
    if (code == ';' || code == ',' || code == '=') needs_quotes = true;
    const char* escape = nullptr;
    switch (code) {
      case '\a': escape = "\\a"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\v': escape = "\\v"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    // A hex digit right after a \x escape would be read as part of it.
    const bool hex_digit = code < 128 && HexValue(char(code)) >= 0;
    if (escape) {
      flush();
      result += escape;
      hex_before = false;
    } else if (code <= 0x1F || (hex_before && hex_digit)) {
      flush();
      // U+0001 followed by 'A' becomes "\x1\x41"; a plain 'A' there would be read back as the
      // single character 0x1A.
      result += "\\x" + QByteArray::number(code, 16);
      hex_before = true;
    } else {
      plain += ch;
      hex_before = false;
    }
  }
  flush();
  // Only spaces need checking at the ends, because tabs have already become "\t".
  if (needs_quotes || (!result.isEmpty() && (result.front() == ' ' || result.back() == ' '))) {
    result = '"' + result + '"';
  }
  return result;
}

}  // namespace tarn
