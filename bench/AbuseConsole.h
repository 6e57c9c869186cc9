// The abuse scenario's attack on the browser console: a Tarn_Server of the
// scenario's own with CONSOLE_ADDRESS=127.0.0.1:PORT and one admin account,
// and a botnet of kBotAddresses addresses, 127.(20 to 219).(250 to 251).1
// (200 /16s, each address a /24 of its own), flooding sign-ins with wrong
// passwords (kFlooders at once, each sent as soon as the last was answered,
// every one from the botnet's next address) while 100 more (127.(20 to
// 119).252.1) hold unfinished heads, each opened again when the console
// ends it. Beside them the operator, from 127.0.0.1, five times a second
// apart: signs in (retrying a 503 after its Retry-After), loads 상태
// (/api/status) and opens the rooms' live stream, each timed from the
// connect to its answer (the stream: to its first event). Also measured:
// the CPU of the console's thread (the busiest thread when no thread is
// named tarn-http) and of the whole server during the attack, and a host's
// frames to its viewer through the same server's relay, before the attack
// and during it.
//
// Closes every socket it opened and stops its server before it returns.
#pragma once

#include "BenchOptions.h"
#include "Report.h"

namespace tarn::bench {

// The row C1 and its figures.
void RunConsoleAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
