// Scenario 5: login checks (CMD_LOGIN_CHECK with "id,password") against a
// user added beforehand, as fast as one client and as eight clients at once
// can have them answered. Every answer must be id + ",TRUE".
#include <atomic>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "Latency.h"
#include "Scenarios.h"
#include "ServerPeer.h"

namespace tarn::bench {
namespace {

using namespace tarn::control;

constexpr auto kFullWindow = std::chrono::seconds(3);
constexpr auto kQuickWindow = std::chrono::seconds(1);
constexpr int kMaxChecksPerClient = 20000;
constexpr int kClientCounts[] = {1, 8};
constexpr std::size_t kReadBufferBytes = 4096;

// One client: asks again and again until the window closes (the check in
// flight then is still counted) and checks every answer.
void CheckRepeatedly(ServerPeer& client, const std::string& login_text, const std::string& wanted_reply,
                     Clock::time_point until, int& done, std::string& error) {
  try {
    while (Clock::now() < until && done < kMaxChecksPerClient) {
      client.Send(OutFrame({CMD_LOGIN_CHECK, static_cast<std::int32_t>(login_text.size()), 0}, AsBytes(login_text)));
      const FrameHeader reply = client.ExpectHeader(CMD_LOGIN_CHECK);
      if (reply.Param1 < 0 || reply.Param1 > 4096) throw std::runtime_error("reply of a strange length");
      std::string text(static_cast<std::size_t>(reply.Param1), '\0');
      client.reader().ReadExact(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
      if (text != wanted_reply) throw std::runtime_error("the server answered '" + text + "'");
      ++done;
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
}

// Checks per second that `client_count` clients at once get answered.
double MeasureLogins(const BenchOptions& options, int client_count, std::chrono::seconds window) {
  std::vector<ServerPeer> clients;
  clients.reserve(static_cast<std::size_t>(client_count));
  for (int i = 0; i < client_count; ++i) {
    // An address each: checks from one address are verified one at a time.
    clients.emplace_back(options.server_port, kReadBufferBytes, "127.0.40." + std::to_string(i + 1));
    clients.back().ExpectWelcome();
  }
  const std::string login_text = options.login_id + "," + options.login_password;
  const std::string wanted_reply = options.login_id + ",TRUE";
  std::vector<int> done(clients.size(), 0);
  std::vector<std::string> errors(clients.size());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back(
        [&, i] { CheckRepeatedly(clients[i], login_text, wanted_reply, start + window, done[i], errors[i]); });
  }
  for (auto& thread : threads) thread.join();
  const auto end = Clock::now();
  int total = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!errors[i].empty()) throw std::runtime_error(errors[i]);
    total += done[i];
  }
  return total / SecondsBetween(start, end);
}

}  // namespace

void RunLoginChecks(const BenchOptions& options, Report& report) {
  const auto window = options.quick ? kQuickWindow : kFullWindow;
  const std::string scenario = "5 Login checks, " + std::to_string(window.count()) + " s each";
  for (int clients : kClientCounts) {
    const std::string path = "Tarn_Server, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
    if (options.login_id.empty()) {
      report.AddFigure(scenario, path, "checks per second", "not run: no user given (--login)");
      continue;
    }
    std::cerr << "bench: login checks, " << clients << " clients\n";
    try {
      const double rate = MeasureLogins(options, clients, window);
      report.AddFigure(scenario, path, "checks per second", Fixed(rate, 1));
    } catch (const std::exception& error) {
      report.AddFigure(scenario, path, "checks per second", std::string("failed: ") + error.what());
    }
  }
}

}  // namespace tarn::bench
