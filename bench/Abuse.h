// The attacks of the abuse scenario, each played against Tarn_Server on its
// default settings from addresses of 127.0.0.0/8 (every socket is bound to
// its source address before it connects; loopback takes any of them):
//
//   127.0.0.1          the connection flood
//   127.0.0.2          the well-behaved host and viewer beside the flood
//   127.0.0.3          the huge stalled payloads
//   127.0.0.4          the password hammer
//   127.0.0.5          the burst of concurrent checks, then their hammer
//   127.0.0.6          guesses between logins on the attacker's own account
//   127.0.0.7          the honest login beside the crowd
//   127.0.0.8, .9      the login warm-up
//   127.0.0.10 and up  one login timing sample each
//   127.0.5.1 to .20   the crowd hammering beside the honest login
//   127.0.6.8 and up   the clear-text row's timing samples
//   127.0.7.1, .2      an office's shared address: the victim and its neighbour
//   127.20-219.N.1     the login botnets, one address to a /16, each row its own /24s
//
// Each attack bounds its own count and time, closes every socket it opened
// before it returns, and throws std::runtime_error when it cannot be played
// at all. Abuse.cpp runs them and reports their figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "BenchOptions.h"
#include "Latency.h"
#include "Report.h"

namespace tarn::bench {

// Login checks that fail, timed one by one (from the check sent to the
// answer read), each from an address of its own, so that no address gathers
// failures: an unknown id and a known id with a wrong password, in turns.
struct LoginTiming {
  LatencySummary unknown_us;         // an id that no user has
  LatencySummary wrong_password_us;  // the known id, a wrong password
  // The server's CPU time per check, from /proc (10 ms ticks, summed over all
  // checks of a kind); nothing when it could not be read.
  std::optional<double> unknown_cpu_ms;
  std::optional<double> wrong_password_cpu_ms;
};
LoginTiming TimeFailedLogins(const BenchOptions& options, int samples_per_kind);

// One address asks for the known id with wrong passwords over `connections`
// connections at once, each check sent as soon as the previous one was
// answered, for `total`. Answers to checks sent after `warm_up` are counted:
// one that took longer than `verified_above_us` took a password verification;
// a penalised one comes back at once.
struct HammerCounts {
  double counted_seconds = 0;                // from warm_up to the end
  long answers = 0;                          // counted answers
  long verified = 0;                         // of which took longer than verified_above_us
  long reconnects = 0;                       // connections that the server ended, made again
  std::optional<double> server_cpu_seconds;  // in the counted part
  // Failed checks the server logged as looked up in the counted part, when
  // its log (standard output) is a file: exact, where answer times cannot
  // tell a check that waited for the address's turn from one verified.
  std::optional<long> logged_verified;
};
HammerCounts HammerPasswords(const BenchOptions& options, int connections, std::chrono::seconds total,
                             std::chrono::seconds warm_up, double verified_above_us);

// The second round of login attacks (AbuseLogins.cpp), against the user of
// --login, each reported beside its figure before checks were taken in turns
// per address and its goal: a burst of 256 concurrent wrong checks from one
// address and the same connections hammering on (real verifications in the
// burst and a minute after the first); four guesses at another id between
// right checks of one's own user (guesses looked up a minute); an honest
// login while 20 addresses x 64 connections hammer (its answer time, worst
// of 5); a clear-text legacy row, added to the server's Remote.db for the
// run, against a hashed one (failed check times); honest logins beside
// botnets of 200, 400 and 1,000 addresses, one to a /16, checking their own
// account (a clear-text row added for the run) or wrong passwords; and
// behind one shared address, the victim's logins beside 9 connections on
// the attacker's own account, and the guesses at the victim's id looked up
// beside the victim's logins. Real verifications are
// counted in the server's log, its standard output. `settle` is called
// between attacks.
void RunLoginAttacks(const BenchOptions& options, Report& report, const std::function<void()>& settle);

// `connections` hosts each join a room of their own, announce host data of
// `announced_bytes` and send `sent_bytes` of it, all at once; then they stall.
// The server's RSS is read once every sender has sent what it could.
struct StalledPayloads {
  std::optional<long> rss_before_kib;
  std::optional<long> rss_after_kib;  // with every connection stalled
  std::optional<long> peak_rss_kib;   // VmHWM, reset to VmRSS before the attack
  bool peak_reset = false;
  int all_sent = 0;     // connections that sent every byte
  int stalled = 0;      // connections whose sending made no progress for a while
  int ended = 0;        // connections the server ended (at the end, or while sending)
  double sent_mib = 0;  // all connections together
};
StalledPayloads StallHugePayloads(const BenchOptions& options, int connections, std::int32_t announced_bytes,
                                  std::size_t sent_bytes);

// `connections` connections from 127.0.0.1 opened as fast as one thread can
// and held; while they are being opened, a host and a viewer from 127.0.0.2
// connect, join a room, and the host's frames reach the viewer.
struct FloodOutcome {
  int opened = 0;                      // connect() succeeded
  int connect_failed = 0;              // connect() failed (refused, time-out, no descriptor)
  double open_ms = 0;                  // for all of them
  int held = 0;                        // greeted by the server and still open
  int closed = 0;                      // closed by the server
  int unanswered = 0;                  // still open, no greeting yet
  std::optional<long> server_threads;  // most seen while the flood was held
  bool pair_done = false;              // the host's frames all reached the viewer
  double pair_ms = 0;                  // from the host's connect to the viewer's last byte
  std::string pair_error;
};
FloodOutcome FloodBesideRoom(const BenchOptions& options, int connections, int frames);

class Report;
// Adds to `report` what 16 MiB comma texts (join and login, three
// connections at once) cost both programs at their peak, and whether an
// honest host and viewer passing 2 MiB frames are left alone by the memory
// budget while 1,024 connections hold headers announcing 60 MiB
// (AbuseTexts.cpp; 127.0.5.1, .9 and 127.0.6.1 to .4).
void RunTextAttacks(const BenchOptions& options, Report& report);

}  // namespace tarn::bench
