// Whether a window can be opened at all, asked before any application object
// exists: Qt aborts the program when its display platform cannot start, so
// the programs ask first and run headless instead.
//
// Main thread only (reads the environment).
#pragma once

#include <QString>

namespace tarn {

// True when the display platform that Qt would use can start: for xcb, an X
// server accepts a connection (`display`, else $DISPLAY); for wayland, the
// compositor's socket accepts one; platforms that need no display server
// (offscreen, minimal, vnc, eglfs, linuxfb) always can. `platform` is the
// -platform argument if one was given, else $QT_QPA_PLATFORM decides.
bool DisplayAvailable(const QString& platform = {}, const QString& display = {});

}  // namespace tarn
