// The settings of both programs, in $XDG_CONFIG_HOME/Tarnwick.conf (default
// ~/.config/Tarnwick.conf) or the file given with --config, section [General]. Every call opens the file
// anew, so a value written by one program or call is seen by the next. The
// file belongs to the operator: a write changes the one key's line and keeps
// every other line, comment ('#' or ';' first) and order (IniText.h).
//
// Thread safety: safe from any thread, but meant for the UI thread.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/RelayLimits.h"

namespace tarn {

// Reads and writes the settings in `file` (same [General] format) instead of
// $XDG_CONFIG_HOME/Tarnwick.conf, from now on; an empty name goes back to
// that file. Call at start, before any other thread reads a setting.
void UseSettingsFile(const QString& file);

// The file read and written: --config's, or $XDG_CONFIG_HOME/Tarnwick.conf.
QString SettingsFilePath();

// A setting that could not be read or written. what() is UTF-8.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The named value as written (IniText.h: no comment, quote or escape in a
// value), cut at its first zero character; empty when the value is missing
// or empty. Throws SettingError "Invalid data type for 'NAME'" when the value
// is not text (the "@Type(...)" form of QSettings).
QString ReadSetting(const QString& name);

// `text` without one pair of double quotes around it all (and the blanks
// outside them), as older versions wrote a comma list or a URI; any other
// text as it is. Where a value cannot begin and end with a quote (a list, a
// store's location) the quotes are no part of it.
QString WithoutEnclosingQuotes(const QString& text);

// A comma list: ReadSetting's text WithoutEnclosingQuotes. Empty when
// missing; throws as ReadSetting.
QString ReadListSetting(const QString& name);

// Stores `value` under `name`: that key's line changes in place (a missing
// key gets a line in [General]); every other byte of the file stays. The new
// file replaces the old one whole, with its mode and, where allowed, its
// owner. Throws SettingError "Failed to set data for 'NAME'" when the file
// cannot be written; the stored value is then unchanged.
void WriteSetting(const QString& name, const QString& value);

// Reads one of our own optional settings as a whole number in [minimum,
// maximum]. A missing or empty value gives `fallback`; a value that is not
// such a number also gives `fallback`, with a warning on stderr that names the
// setting.
std::int64_t ReadNumberSetting(const QString& name, std::int64_t fallback, std::int64_t minimum,
                               std::int64_t maximum);

// The port kept in `name` (SERVER_PORT, FILE_PORT) as the start reads it
// (ReadPortText): empty gives `default_port`; a value that is not a whole
// number gives `default_port` with a line on stderr naming the setting and
// the port used; a number outside 0 to 65535 is given back (the start then
// fails on it) with a line on stderr naming the setting. Throws SettingError
// for a value that is not text.
std::int32_t ReadPortSetting(const QString& name, std::int32_t default_port);

// Every setting that either program reads, by name (the table in
// Settings.cpp): a new setting gets its line there too, or every start
// reports it as unknown and --check-config fails on it.
QStringList KnownSettingNames();

// The known setting nearest to `key` (a slip of a few letters or a
// different case), or empty when none is near.
QString NearestKnownSetting(const QString& key);

// The program whose settings CheckSettingsFile checks: only the keys it
// reads (a mistake in a key of the other program's is not its concern).
enum class SettingsProgram { kServer, kRelay };

// A check of one value (trimmed, not empty) that a program adds to those of
// the table: what is wrong with it, or empty when it is usable. It must not
// echo a value that may hold a secret.
using ValueCheck = std::function<std::string(const QString& value)>;

// From now on CheckSettingsFile checks `program`'s keys, with `checks` by
// key (the server's DATABASE). Until called, the keys of both programs are
// checked. Call at start, before any other thread reads a setting.
void UseSettingsProgram(SettingsProgram program, std::map<QString, ValueCheck> checks = {});

// What CheckSettingsFile found, one line each, "setting KEY: ..." naming
// the value (but a store's location: DATABASE's, CONSOLE_ACCOUNTS').
struct SettingsProblems {
  // Values that cannot be used (numbers and ports out of range, addresses,
  // code pages, metrics addresses, lists that do not parse, values that are
  // not text, a key set twice, what the program's own checks refuse): a
  // start stops on them (exit 2), a reload keeps the settings in force,
  // --check-config fails.
  std::vector<std::string> errors;
  // Unknown keys (with the nearest known one: "did you mean SERVER_PORT?"),
  // known keys outside [General], lines that are not KEY=VALUE: reported,
  // the program runs as without them.
  std::vector<std::string> warnings;
};

// Checks the settings file as the program will read it. A missing file has
// no problems: every default holds.
SettingsProblems CheckSettingsFile();

// MAX_MESSAGE_BYTES, MAX_TEXT_BYTES, SEND_TIMEOUT, MAX_CONNECTIONS,
// MAX_CONNECTIONS_PER_ADDRESS, MAX_BUFFERED_BYTES, JOIN_GRACE_SECONDS,
// LOG_LINES_PER_SECOND, LISTEN_ADDRESS (ReadListenAddress) and
// IPV6_PREFIX_LENGTH (1 to 128, default 64), with
// their defaults (MAX_CONNECTIONS and MAX_BUFFERED_BYTES from the machine, see
// SystemLimits.h).
RelayLimits ReadRelayLimits();

// LISTEN_ADDRESS, trimmed: an IPv4 or IPv6 address ("::" for both
// families); missing or empty gives "0.0.0.0". Any other value gives
// "0.0.0.0" too, with a line on stderr naming the setting and the address
// used.
std::string ReadListenAddress();

// "limits: descriptors 1024, tasks of the user no limit, tasks of the cgroup
// no limit; MAX_CONNECTIONS 960, MAX_CONNECTIONS_PER_ADDRESS 256, ...": the
// machine's limits (SystemLimits.h, as read at start) and `limits`, one line
// that the programs write on stderr at start (ReportLimitsInForce).
std::string LimitsInForceLine(const RelayLimits& limits);
void ReportLimitsInForce(const RelayLimits& limits);

// CODE_PAGE: the code page of the clients' texts (default "CP949").
std::string ReadCodePageSetting();

// Where this program serves /metrics ("127.0.0.1:9107"), trimmed:
// `program_setting` (SERVER_METRICS_ADDRESS, FILE_METRICS_ADDRESS) when set,
// else METRICS_ADDRESS, so that two programs reading one settings file can
// have a port each; empty (the default): no metrics. A value that is not text
// is reported on stderr and read as empty. Its form is checked by
// StartMetrics.
std::string ReadMetricsAddress(const QString& program_setting);

}  // namespace tarn
