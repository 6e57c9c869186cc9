// Running a relay without a window, under a terminal or a service manager.
#pragma once

#include <QCoreApplication>
#include <functional>

namespace tarn {

// Runs the event loop of `app`: about one second after it starts, calls
// `start`; on SIGINT or SIGTERM tells the service manager STOPPING=1
// (SystemdNotify.h), calls `stop` and leaves the loop. A `start`
// that throws prints "error: <message>" on stderr and ends the loop with
// status 1. SIGPIPE is ignored, so a log reader that goes away does not end
// the program. On SIGHUP calls `reload` (when set; HangupWatch, Reload.h),
// which must not throw, and runs on. Returns the loop's exit status (0 after
// a signal). Main thread only; call once.
int RunHeadless(QCoreApplication& app, const std::function<void()>& start, const std::function<void()>& stop,
                const std::function<void()>& reload = {});

}  // namespace tarn
