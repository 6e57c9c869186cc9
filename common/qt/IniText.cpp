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

// "@Word(...)": how QSettings writes a value that is not text.
bool IsTypedValue(const QString& text) {
  if (!text.startsWith('@') || !text.endsWith(')')) return false;
  const qsizetype open = text.indexOf('(');
  if (open < 2) return false;
  for (qsizetype i = 1; i < open; ++i) {
    if (!text[i].isLetter()) return false;
  }
  return true;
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
    // The value is the rest of the line: a ';' or '#' in it is its own.
    const qsizetype value_begin = SkipBlanks(line.text, equals + 1);
    qsizetype end = line.text.size();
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

std::vector<IniText::KeyLine> IniText::KeyLines() const {
  std::vector<KeyLine> keys;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i].key.isEmpty()) keys.push_back({lines_[i].key, static_cast<int>(i + 1), lines_[i].top_level});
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

std::optional<QString> IniValueText(const QByteArray& raw) {
  QString text = QString::fromUtf8(raw);
  if (IsTypedValue(text)) return std::nullopt;
  return text;
}

std::optional<QByteArray> EncodeIniValue(const QString& text) {
  if (text.contains('\n') || text.contains('\r') || text.contains(QChar(0)) || IsTypedValue(text)) {
    return std::nullopt;
  }
  const auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
  if (!text.isEmpty() && (blank(text.front()) || blank(text.back()))) return std::nullopt;
  return text.toUtf8();
}

}  // namespace tarn
