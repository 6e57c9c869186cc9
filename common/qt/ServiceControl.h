// Starting a relay's connection server on the port kept in the settings,
// under a window and in headless mode.
//
// UI thread (or the headless main thread) only.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "net/ConnectionServer.h"

namespace tarn {

// Where the service lines of a start or a port change go (UTF-8).
using ServiceLog = std::function<void(const std::string& line)>;

// The window's start sequence: stops the server, forgets its binding, binds
// the port read from the setting `setting_name` (or `default_port` when the
// value is empty or not an integer), logs "<port> 포트 서비스 시작" and
// starts the server. Throws what fails on the way (a value of the wrong
// type, a port out of range; a port that cannot be listened on as
// std::system_error naming the port); the line is already logged when
// activation fails.
void StartService(ConnectionServer& server, const QString& setting_name, std::int32_t default_port,
                  const ServiceLog& log);

// The headless start sequence, for a terminal or a service manager: as
// StartService, but the server listens before "<port> 포트 서비스 시작" is
// logged (with the port bound), and then the service manager is told READY=1
// with the port (SystemdNotify.h; nothing without $NOTIFY_SOCKET). A port
// that cannot be listened on throws std::system_error naming the port, with
// nothing logged and nothing told.
void StartListeningService(ConnectionServer& server, const QString& setting_name, std::int32_t default_port,
                           const ServiceLog& log);

}  // namespace tarn
