// The text of a settings file in INI form, kept line for line: reading never
// changes it, and setting a key changes that key's line alone, so the
// operator's comments, blank lines and order stay as written.
//
// Lines whose first non-blank character is '#' or ';' are comments; nothing
// else is: a value is everything after '=' but the blanks around it, read as
// written (a ';', '#', quote or backslash in it is part of it), so a password
// needs no quoting. Keys outside any section, and those in [General] (any
// case), are the top-level keys that the programs read; other sections are
// left alone. When a key appears twice, the last one counts.
//
// Thread safety: a value type; distinct objects are independent.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <vector>

namespace tarn {

class IniText {
 public:
  // Splits `bytes` into lines; bytes() gives them back unchanged.
  explicit IniText(const QByteArray& bytes = {});

  // The raw value of the top-level key `name` (after '=', without the blanks
  // around it), or nothing when missing.
  std::optional<QByteArray> RawValue(const QString& name) const;

  // The top-level keys in the order of their lines (repeated keys once).
  QStringList TopLevelKeys() const;

  // Lines in the top-level section that are neither blank, a comment, a
  // section header nor KEY=VALUE (which every reader skips), as
  // "line N: TEXT", N counted from 1.
  QStringList StrayLines() const;

  // One KEY=VALUE line: its key, its number (from 1) and whether the
  // programs read it (outside any section or in [General]).
  struct KeyLine {
    QString key;
    int line = 0;
    bool top_level = false;
  };
  // Every KEY=VALUE line of the file, in order, repeated keys included.
  std::vector<KeyLine> KeyLines() const;

  // Sets the top-level key `name` to the raw value `raw` (see
  // EncodeIniValue): in place when the key has a line, keeping the key's
  // spelling and the blanks around the value; otherwise as a new
  // line in [General] (after a commented example of the key, if any, else
  // after the section's last key), with a [General] header when the file has
  // none. Every other line stays byte for byte.
  void Set(const QString& name, const QByteArray& raw);

  QByteArray bytes() const;

 private:
  struct Line {
    QByteArray text;  // without its end
    QByteArray end;   // "\n", "\r\n" or "" (a last line without one)
    bool top_level = false;
    bool section = false;   // a [header]
    bool comment = false;   // '#' or ';' first
    bool stray = false;     // none of the kinds above, and no '='

    QString key;            // for key lines
    qsizetype value_begin = 0, value_end = 0;  // the raw value within text
  };
  void Index();
  std::optional<std::size_t> LastKeyLine(const QString& name) const;
  QByteArray LineEnd() const;

  std::vector<Line> lines_;
};

// The text of a raw value: as written, except that a value of the form
// "@Word(...)" (what QSettings writes for a value that is not text: a byte
// array, a variant, a rectangle, ...) gives nothing.
std::optional<QString> IniValueText(const QByteArray& raw);

// `text` as a raw value that IniValueText reads back as the same text, which
// is `text` itself in UTF-8; nothing when no line can hold it: a line break
// or a zero character in it, blanks at its ends, or the "@Word(...)" form.
std::optional<QByteArray> EncodeIniValue(const QString& text);

}  // namespace tarn
