/*
 * Turns SIGHUP into a checked reload of the settings on the Qt event loop. The signal handler only
 * writes a byte to a socket pair; a notifier on the other end wakes HangupWatch::Drain, which
 * calls the callback given to the watch. SettingsReload keeps the texts last known to be in force,
 * compares them with the file on each reload and reports the difference in one line. Watches nest
 * through hangup_fd, each remembering the descriptor it replaced, so they must be destroyed in the
 * reverse order of their making.
 */
#include "qt/Reload.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "qt/Settings.h"

namespace tarn {
namespace {

// The write end of the latest watch's pipe; -1: none.
std::atomic<int> hangup_fd{-1};
struct sigaction disposition_before{};  // SIGHUP's, before the first watch

// Only async-signal-safe work here: the event loop reads the pipe.
void OnHangup(int) {
  // The handler can interrupt code that is about to look at errno, and write() may change it.
  const int saved_errno = errno;
  const int fd = hangup_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A failed write because the buffer is full loses nothing: the bytes already waiting will wake
    // Drain.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

constexpr char kNotText[] = "\x01(not text)";

}  // namespace

HangupWatch::HangupWatch(std::function<void()> on_hangup, QObject* parent)
    : QObject(parent), on_hangup_(std::move(on_hangup)) {
  // Non-blocking at both ends: the handler must not hang in write(), and Drain's loop ends when
  // read() finds nothing more.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pipe_) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  // The descriptor is published before the handler is installed, so the first signal already has
  // somewhere to go. A later watch only swaps the descriptor and leaves the handler alone.
  previous_fd_ = hangup_fd.exchange(pipe_[1]);
  if (previous_fd_ < 0) {
    struct sigaction action {};
    action.sa_handler = OnHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, &disposition_before);
  }
}

HangupWatch::~HangupWatch() {
  // The order matters: the descriptor leaves hangup_fd before the pipe is closed, so that a later
  // signal is not written to a closed or reused descriptor.
  if (previous_fd_ < 0) ::sigaction(SIGHUP, &disposition_before, nullptr);
  hangup_fd.store(previous_fd_);
  // The notifier must stop watching the descriptor before it is closed.
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void HangupWatch::Drain() {
  char bytes[64];
  // Empties the pipe before calling back, so three signals that came before the loop got here
  // cause one reload.
  bool got = false;
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) got = true;
  if (got && on_hangup_) on_hangup_();
}

QStringList ReloadableLimitSettings() {
  return {QStringLiteral("MAX_MESSAGE_BYTES"),  QStringLiteral("MAX_TEXT_BYTES"),
          QStringLiteral("SEND_TIMEOUT"),       QStringLiteral("MAX_RECEIVER_QUEUE_BYTES"),
          QStringLiteral("MAX_RECEIVER_LAG_SECONDS"), QStringLiteral("MAX_VIEWER_HOLDBACK_SECONDS"),
          QStringLiteral("MAX_CONNECTIONS"),
          QStringLiteral("MAX_CONNECTIONS_PER_ADDRESS"), QStringLiteral("MAX_CONNECTIONS_PER_BLOCK"),
          QStringLiteral("MAX_VIEWERS_PER_ROOM"), QStringLiteral("MAX_BUFFERED_BYTES"),
          QStringLiteral("JOIN_GRACE_SECONDS"), QStringLiteral("LOG_LINES_PER_SECOND"),
          QStringLiteral("LOG_LINES_PER_SECOND_TOTAL")};
}

SettingsReload::SettingsReload(ReloadPlan plan, std::function<std::int32_t()> port_in_force,
                               std::function<void(const std::string&)> log_line)
    : plan_(std::move(plan)), port_in_force_(std::move(port_in_force)), log_line_(std::move(log_line)) {
  in_force_ = ReadTexts();
}

// Enters every key of both lists, whether readable or not, which is what lets Reload use at() on
// them.
std::map<QString, QString> SettingsReload::ReadTexts() const {
  std::map<QString, QString> texts;
  for (const QStringList* keys : {&plan_.live_keys, &plan_.restart_keys}) {
    for (const QString& key : *keys) {
      try {
        texts[key] = ReadSetting(key).trimmed();
      } catch (const SettingError&) {
        texts[key] = QString::fromLatin1(kNotText);
      }
    }
  }
  return texts;
}

void SettingsReload::Reload() {
  const auto log = [this](const std::string& line) {
    try {
      log_line_(line);
    } catch (...) {
      // A reload must never end the program, not even for its own line.
    }
    // Recorded even when log_line_ threw, so the audit trail does not depend on the log.
    if (plan_.record) plan_.record(line);  // never throws
  };
  try {
    const std::vector<std::string> problems = CheckSettingsFile().errors;
    if (!problems.empty()) {
      std::string why = problems.front();
      // With three problems the line gives the first and "(외 2건)" for the others.
      if (problems.size() > 1) why += " (외 " + std::to_string(problems.size() - 1) + "건)";
      log("설정 다시 읽기 실패, 지금 설정 유지: " + why);
      return;
    }
    // Read before apply() but stored only after it: if apply() throws, in_force_ keeps the old
    // texts and the next reload still sees the change.
    const std::map<QString, QString> now = ReadTexts();
    if (plan_.apply) plan_.apply();

    std::string applied;
    for (const QString& key : plan_.live_keys) {
      const QString& text = now.at(key);
      if (text == in_force_.at(key)) continue;
      in_force_[key] = text;
      // New values of live keys are written out, so a setting that may hold a password belongs in
      // restart_keys, of which only the names are shown.
      applied += (applied.empty() ? "" : ", ") + key.toStdString() + "=" +
                 (text.isEmpty() ? std::string("(기본값)") : text.toStdString());
    }
    std::string restart;
    const auto add_restart = [&restart](const QString& key) {
      restart += (restart.empty() ? "" : ", ") + key.toStdString();
    };
    if (!plan_.port_setting.isEmpty() && port_in_force_) {
      const std::int32_t port = ReadPortSetting(plan_.port_setting, plan_.default_port);
      if (port != 0 && port != port_in_force_()) add_restart(plan_.port_setting);  // 0: any port will do
    }
    for (const QString& key : plan_.restart_keys) {
      if (now.at(key) != in_force_.at(key)) add_restart(key);  // kept as at start: reported until the restart
    }

    if (applied.empty() && restart.empty()) {
      log("설정 다시 읽음: 바뀐 설정 없음");
      return;
    }
    std::string line = "설정 다시 읽음:";
    if (!applied.empty()) line += " 적용 " + applied;
    if (!restart.empty()) line += std::string(applied.empty() ? "" : ";") + " 재시작해야 적용 " + restart;
    log(line);
  } catch (const std::exception& error) {
    log(std::string("설정 다시 읽기 실패, 지금 설정 유지: ") + error.what());
  }
}

}  // namespace tarn
