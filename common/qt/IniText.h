// The text of a settings file in the INI form that QSettings reads and
// writes, kept line for line: reading never changes it, and setting a key
// changes that key's line alone, so the operator's comments, blank lines and
// order stay as written.
//
// Lines whose first non-blank character is '#' or ';' are comments. Keys
// outside any section, and those in [General] (any case), are the top-level
// keys that the programs read; other sections are left alone. When a key
// appears twice, the last one counts (as in QSettings).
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
  // around it and without a ';' comment after it), or nothing when missing.
  std::optional<QByteArray> RawValue(const QString& name) const;

  // The top-level keys in the order of their lines (repeated keys once).
  QStringList TopLevelKeys() const;

  // Lines in the top-level section that are neither blank, a comment, a
  // section header nor KEY=VALUE (which every reader skips), as
  // "line N: TEXT", N counted from 1.
  QStringList StrayLines() const;

  // Sets the top-level key `name` to the raw value `raw` (already escaped,
  // see EncodeIniString): in place when the key has a line, keeping the key's
  // spelling, the blanks and any comment after the value; otherwise as a new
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

// A raw value read as QSettings reads it: a QString, a QStringList (an
// unquoted comma), an invalid QVariant for "@Invalid()", and a QByteArray for
// any other "@Type(...)" form (a value that is not text).
QVariant DecodeIniValue(const QByteArray& raw);

// `text` as a raw value that DecodeIniValue (and QSettings) reads back as the
// same string: quoted when it has blanks at its ends or a ',' ';' '=' '"',
// with backslash escapes for '\\', '"' and control characters.
QByteArray EncodeIniString(const QString& text);

}  // namespace tarn
