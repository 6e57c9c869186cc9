// The abuse scenario's login attacks: timing failed checks (does an unknown
// id answer faster than a wrong password, telling an attacker which ids
// exist?) and hammering one id with wrong passwords from one address (how
// many password verifications does that address get?).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Abuse.h"
#include "ControlProtocol.h"
#include "ProcessProbe.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr std::size_t kReadBufferBytes = 4096;
constexpr std::int32_t kMaxReplyBytes = 4096;
constexpr int kFirstSampleAddress = 10;  // 127.0.0.10 and up, one per timing sample
constexpr long kMaxChecksPerConnection = 5'000'000;
constexpr long kMaxReconnectsPerConnection = 20'000;
constexpr auto kReconnectPause = std::chrono::milliseconds(20);
const std::string kHammerAddress = "127.0.0.4";

// One login check: how long it took from sending to the answer's last byte,
// and the answer's text.
struct Answer {
  double us = 0;
  std::string text;
};

Answer CheckOnce(ServerPeer& client, const std::string& login_text) {
  const auto start = Clock::now();
  client.Send(OutFrame({CMD_LOGIN_CHECK, static_cast<std::int32_t>(login_text.size()), 0}, AsBytes(login_text)));
  const FrameHeader reply = client.ExpectHeader(CMD_LOGIN_CHECK);
  if (reply.Param1 < 0 || reply.Param1 > kMaxReplyBytes) throw std::runtime_error("login answer of a strange length");
  Answer answer;
  answer.text.resize(static_cast<std::size_t>(reply.Param1));
  client.reader().ReadExact(reinterpret_cast<std::uint8_t*>(answer.text.data()), answer.text.size());
  answer.us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return answer;
}

// The id of the login text "id,password".
std::string IdOf(const std::string& login_text) { return login_text.substr(0, login_text.find(',')); }

// Throws unless `answer` refuses the id of `login_text`.
void ExpectRefused(const Answer& answer, const std::string& login_text) {
  const std::string wanted = IdOf(login_text) + ",FALSE";
  if (answer.text != wanted)
    throw std::runtime_error("expected '" + wanted + "', the server answered '" + answer.text + "'");
}

// A password that is not the user's: "wrong-N", made longer in the unlikely
// case that it is.
std::string WrongPassword(const BenchOptions& options, long n) {
  std::string password = "wrong-" + std::to_string(n);
  while (password == options.login_password) password += "x";
  return password;
}

// One check over a fresh connection from `source`; the server's CPU time
// for it is added to `cpu_seconds` (nothing once a reading failed).
Answer CheckFrom(const BenchOptions& options, const std::string& source, const std::string& login_text,
                 std::optional<double>& cpu_seconds) {
  ServerPeer client(options.server_port, kReadBufferBytes, source);
  client.ExpectWelcome();
  const std::optional<double> before = CpuSeconds(options.server_pid);
  const Answer answer = CheckOnce(client, login_text);
  const std::optional<double> after = CpuSeconds(options.server_pid);
  if (cpu_seconds && before && after) {
    *cpu_seconds += *after - *before;
  } else {
    cpu_seconds.reset();
  }
  ExpectRefused(answer, login_text);
  return answer;
}

// What one hammering connection counted.
struct HammerTally {
  long answers = 0;
  long verified = 0;
  long reconnects = 0;
  std::string error;  // an answer that was not a refusal
};

// One connection of the hammer: checks back to back until `end`; makes its
// connection again (after a pause) when the server ends it.
void HammerOneConnection(const BenchOptions& options, Clock::time_point count_from, Clock::time_point end,
                         double verified_above_us, int connection, HammerTally& tally) {
  std::optional<ServerPeer> client;
  for (long checks = 0; Clock::now() < end && checks < kMaxChecksPerConnection; ++checks) {
    const std::string login_text = options.login_id + "," + WrongPassword(options, connection * 10'000'000L + checks);
    Answer answer;
    Clock::time_point sent;
    try {
      if (!client) {
        client.emplace(options.server_port, kReadBufferBytes, kHammerAddress);
        client->ExpectWelcome();
      }
      sent = Clock::now();
      answer = CheckOnce(*client, login_text);
    } catch (const std::exception&) {
      // Ended or refused by the server: the attacker comes back.
      client.reset();
      if (++tally.reconnects > kMaxReconnectsPerConnection) return;
      std::this_thread::sleep_for(kReconnectPause);
      continue;
    }
    try {
      ExpectRefused(answer, login_text);
    } catch (const std::exception& error) {
      tally.error = error.what();
      return;
    }
    if (sent >= count_from) {
      ++tally.answers;
      if (answer.us > verified_above_us) ++tally.verified;
    }
  }
}

}  // namespace

LoginTiming TimeFailedLogins(const BenchOptions& options, int samples_per_kind) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  if (kFirstSampleAddress + 2 * samples_per_kind > 255) throw std::runtime_error("too many samples for 127.0.0.x");
  std::random_device seed;
  const std::string unknown_prefix = "nobody-" + std::to_string(seed()) + "-";
  const auto unknown_text = [&](int n) { return unknown_prefix + std::to_string(n) + "," + WrongPassword(options, n); };
  const auto wrong_text = [&](int n) { return options.login_id + "," + WrongPassword(options, n); };

  // Warm-up, not counted: the first verification of a process maps its memory.
  std::optional<double> ignored = 0.0;
  CheckFrom(options, "127.0.0.8", unknown_text(-1), ignored);
  CheckFrom(options, "127.0.0.9", wrong_text(-1), ignored);

  std::vector<double> unknown_us, wrong_us;
  std::optional<double> unknown_cpu = 0.0, wrong_cpu = 0.0;
  for (int i = 0; i < 2 * samples_per_kind; ++i) {
    const std::string source = "127.0.0." + std::to_string(kFirstSampleAddress + i);
    if (i % 2 == 0) {
      unknown_us.push_back(CheckFrom(options, source, unknown_text(i), unknown_cpu).us);
    } else {
      wrong_us.push_back(CheckFrom(options, source, wrong_text(i), wrong_cpu).us);
    }
  }
  LoginTiming timing;
  timing.unknown_us = Summarize(std::move(unknown_us));
  timing.wrong_password_us = Summarize(std::move(wrong_us));
  if (unknown_cpu) timing.unknown_cpu_ms = 1000 * *unknown_cpu / samples_per_kind;
  if (wrong_cpu) timing.wrong_password_cpu_ms = 1000 * *wrong_cpu / samples_per_kind;
  return timing;
}

HammerCounts HammerPasswords(const BenchOptions& options, int connections, std::chrono::seconds total,
                             std::chrono::seconds warm_up, double verified_above_us) {
  if (options.login_id.empty()) throw std::runtime_error("no user given (--login)");
  const auto start = Clock::now();
  const auto count_from = start + warm_up;
  const auto end = start + total;
  std::vector<HammerTally> tallies(static_cast<std::size_t>(connections));
  HammerCounts counts;
  std::optional<double> cpu_at_count_from;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        HammerOneConnection(options, count_from, end, verified_above_us, i, tallies[static_cast<std::size_t>(i)]);
      });
    }
    std::this_thread::sleep_until(count_from);
    cpu_at_count_from = CpuSeconds(options.server_pid);
  }  // joins them
  const std::optional<double> cpu_at_end = CpuSeconds(options.server_pid);
  counts.counted_seconds = SecondsBetween(count_from, Clock::now());
  for (const HammerTally& tally : tallies) {
    if (!tally.error.empty()) throw std::runtime_error(tally.error);
    counts.answers += tally.answers;
    counts.verified += tally.verified;
    counts.reconnects += tally.reconnects;
  }
  if (cpu_at_count_from && cpu_at_end) counts.server_cpu_seconds = *cpu_at_end - *cpu_at_count_from;
  return counts;
}

}  // namespace tarn::bench
