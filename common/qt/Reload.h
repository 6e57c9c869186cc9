// Re-reading the settings file while a program runs: SIGHUP (systemctl
// reload, kill -HUP) reaches the Qt event loop through HangupWatch, headless
// and under a window alike, and SettingsReload checks the file, puts in force
// what can change without dropping a peer and writes one line saying what
// changed and what waits for a restart.
//
// Main (UI) thread only.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarn {

// Calls `on_hangup` on the event loop's thread each time the process gets
// SIGHUP (signals that arrive close together may be handled as one); while
// it exists, SIGHUP no longer ends the process. The latest watch made gets
// the signal; destroying it gives the signal back to the one before (or to
// the disposition before the first). Needs a running event loop.
class HangupWatch : public QObject {
 public:
  explicit HangupWatch(std::function<void()> on_hangup, QObject* parent = nullptr);
  ~HangupWatch() override;
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  void Drain();

  const std::function<void()> on_hangup_;
  int pipe_[2] = {-1, -1};
  int previous_fd_ = -1;  // the write end that got the signal before this watch
  std::unique_ptr<QSocketNotifier> notifier_;
};

// What a program re-reads on a reload.
struct ReloadPlan {
  // Settings that `apply` puts in force; their change is applied at once.
  QStringList live_keys;
  // Settings read at start only: a change is reported as waiting for a
  // restart (values are never shown: DATABASE may hold a password).
  QStringList restart_keys;
  // The setting that keeps the port and its default: compared with the port
  // in force rather than with the file at start, since the window's port
  // change writes it.
  QString port_setting;
  std::int32_t default_port = 0;
  // Reads the live settings again (the file was checked just before) and
  // puts them in force. May throw; the reload then fails with its message.
  std::function<void()> apply;
  // Records the reload's line as an operator's action (the audit trail);
  // empty: not recorded. Must not throw.
  std::function<void(const std::string& line)> record;
};

// The settings both relays put in force on a reload: MAX_MESSAGE_BYTES,
// MAX_TEXT_BYTES, SEND_TIMEOUT, MAX_CONNECTIONS, MAX_CONNECTIONS_PER_ADDRESS,
// MAX_CONNECTIONS_PER_BLOCK, MAX_VIEWERS_PER_ROOM, MAX_BUFFERED_BYTES, JOIN_GRACE_SECONDS, LOG_LINES_PER_SECOND,
// LOG_LINES_PER_SECOND_TOTAL.
QStringList ReloadableLimitSettings();

class SettingsReload {
 public:
  // `port_in_force` gives the port the program listens on; `log_line` takes
  // the one line each reload writes (the operator's log). Takes the file's
  // settings as they are now as the ones in force.
  SettingsReload(ReloadPlan plan, std::function<std::int32_t()> port_in_force,
                 std::function<void(const std::string&)> log_line);

  // Re-reads the settings file. A file that --check-config would refuse
  // changes nothing: "설정 다시 읽기 실패, 지금 설정 유지: <why>". Otherwise
  // the live settings are put in force and the line names those changed,
  // with their new values, and those that wait for a restart:
  // "설정 다시 읽음: 적용 MAX_TEXT_BYTES=100; 재시작해야 적용 SERVER_PORT", or
  // "설정 다시 읽음: 바뀐 설정 없음". Never throws.
  void Reload();

 private:
  // Every key of the plan as the file has it now ("" when missing, a mark
  // when not text).
  std::map<QString, QString> ReadTexts() const;

  const ReloadPlan plan_;
  const std::function<std::int32_t()> port_in_force_;
  const std::function<void(const std::string&)> log_line_;
  // The live keys as last put in force; the restart keys as at start.
  std::map<QString, QString> in_force_;
};

}  // namespace tarn
