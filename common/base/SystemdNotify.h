// Telling the service manager how the service is doing, with the datagram
// protocol of sd_notify(3): one datagram of "KEY=VALUE" lines sent to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or "@name" for an
// abstract socket). systemd sets it for Type=notify units; elsewhere it is
// unset and nothing is sent.
//
// Thread safe (reads the environment only; nothing may change it meanwhile).
#pragma once

#include <string>

namespace tarn {

// Sends `state` ("READY=1\nSTATUS=...", "STOPPING=1") to the socket named by
// $NOTIFY_SOCKET. Returns true when it was sent; false, having done nothing,
// when $NOTIFY_SOCKET is unset or empty, and false when the socket cannot be
// reached (the service runs on all the same).
bool NotifyServiceManager(const std::string& state);

// The state sent once the service accepts connections on `port`: READY=1
// and a STATUS line naming the port.
std::string ReadyState(int port);

// The state sent when a start fails, before the program exits: STATUS=
// `reason` (one line: line ends become blanks) and, when `error_number` is
// above 0, ERRNO= `error_number`; `systemctl status` shows them.
std::string FailedStartState(const std::string& reason, int error_number);

}  // namespace tarn
