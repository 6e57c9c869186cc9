#include "qt/Headless.h"

#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <sys/socket.h>
#include <unistd.h>

#include "base/JournalStream.h"
#include "base/SystemdNotify.h"
#include "qt/Reload.h"

namespace tarn {
namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the pipe.
void OnSignal(int number) {
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

// The start failed: the error on stderr, and the service manager told why.
void FailStart(const char* what, int error_number) {
  std::fprintf(stderr, "%serror: %s\n", JournalPrefix(stderr, JournalLevel::kError), what);
  NotifyServiceManager(FailedStartState(what, error_number));
}

}  // namespace

int RunHeadless(QCoreApplication& app, const std::function<void()>& start, const std::function<void()>& stop,
                const std::function<void()>& reload) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) throw std::runtime_error("socketpair failed");
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A reader of our log that goes away (`| head`) must not end the server:
  // writes to it then simply fail.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGHUP re-reads the settings, as under the window, instead of ending us.
  const HangupWatch hangup([&reload] {
    if (reload) reload();
  });

  QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(signal_pipe[0], &byte, 1);
    notifier.setEnabled(false);
    NotifyServiceManager("STOPPING=1");
    stop();
    app.exit(0);
  });

  QTimer::singleShot(1000, &app, [&] {
    int error_number = 0;
    try {
      start();
      return;
    } catch (const std::system_error& error) {
      const std::error_category& category = error.code().category();
      const bool of_the_system = category == std::system_category() || category == std::generic_category() ||
                                 std::string_view(category.name()) == "asio.system";
      error_number = of_the_system ? error.code().value() : 0;
      FailStart(error.what(), error_number);
    } catch (const std::exception& error) {
      FailStart(error.what(), 0);
    }
    app.exit(1);
  });
  return app.exec();
}

}  // namespace tarn
