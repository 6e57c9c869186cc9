// tarn_registry_bench: login checks a second against a shared PostgreSQL
// registry of 300,000 users, with 1, 4 and 16 clients checking at once,
// straight to the server and through a proxy that holds every byte 50 ms each
// way; then a partition of that proxy: how long queued checks take to end.
// A program, not a test: it starts a PostgreSQL server of its own (the tests'
// helper, from initdb in a temporary folder), prints one table and asserts
// nothing.
//
//   build/bench/tarn_registry_bench [--users N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/PasswordHash.h"
#include "PostgresServer.h"
#include "UserStore.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Forwards loopback connections to `target_port`, each chunk `delay` after it
// arrived, in both directions; Stall() stops forwarding altogether.
class DelayProxy {
 public:
  DelayProxy(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~DelayProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void Stall() { stalled_ = true; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0 || stop_) return;
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = Loopback(target_port_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      auto closed = std::make_shared<std::atomic<int>>(0);
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, client, upstream, closed] { Pass(client, upstream, closed); });
      threads_.emplace_back([this, client, upstream, closed] { Pass(upstream, client, closed); });
    }
  }
  // One direction: each chunk read is sent `delay_` after it was read.
  void Pass(int from, int to, const std::shared_ptr<std::atomic<int>>& closed) {
    char buffer[65536];
    while (!stop_) {
      pollfd ready{from, POLLIN, 0};
      if (stalled_ || ::poll(&ready, 1, 50) <= 0) {
        if (stalled_) std::this_thread::sleep_for(20ms);
        continue;
      }
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      std::this_thread::sleep_until(Clock::now() + delay_);
      while (stalled_ && !stop_) std::this_thread::sleep_for(20ms);
      if (::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::shutdown(to, SHUT_WR);
    if (++*closed == 2) {
      ::close(from);
      ::close(to);
    }
  }

  const int target_port_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Checks a second by `clients` threads for `seconds`, each checking a user of
// its own at random; and the median time of one check.
struct Figures {
  double per_second = 0, median_ms = 0;
  int failed = 0;
};
Figures Measure(tarn::UserStore& store, int clients, int users, std::chrono::seconds seconds) {
  std::atomic<long> done{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::vector<double> times;
  const auto end = Clock::now() + seconds;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      unsigned seed = 7919u * static_cast<unsigned>(c + 1);
      std::vector<double> mine;
      while (Clock::now() < end) {
        seed = seed * 1103515245u + 12345u;
        const std::string id = "user" + std::to_string(seed % static_cast<unsigned>(users));
        const auto started = Clock::now();
        try {
          if (!store.CheckLogin(id, "pw")) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ++done;
      }
      std::lock_guard lock(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  Figures figures;
  figures.per_second = static_cast<double>(done.load()) / static_cast<double>(seconds.count());
  figures.failed = failed.load();
  if (!times.empty()) {
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    figures.median_ms = times[times.size() / 2];
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int users = 300000;
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--users") == 0) users = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stoi(argv[i + 1]);
  }
  tarn::test::PostgresServer server;
  {
    tarn::UserStore owner;
    owner.OpenStore(server.Uri());
    std::printf("schema: %s\n", owner.UpgradeSchema().c_str());
  }
  // Every user shares one hash: making 300,000 would take hours, and a
  // check's cost does not depend on it.
  const std::string hash = tarn::HashPassword("pw");
  const auto loading = Clock::now();
  server.Exec(
      "INSERT INTO remote(user_id, user_pwd, allow_use, untildate) SELECT 'user' || n, $1, '1', '29991231' "
      "FROM generate_series(0, $2::int - 1) AS n",
      {hash, std::to_string(users)});
  server.Exec("ANALYZE remote");
  std::printf("%d users loaded in %.1f s\n\n", users,
              std::chrono::duration<double>(Clock::now() - loading).count());

  std::printf("| path | clients | checks/s | median ms | failed |\n|---|---|---|---|---|\n");
  DelayProxy proxy(server.port(), 50ms);
  const std::string via = std::string("postgresql://") + tarn::test::PostgresServer::kUser + ":" +
                          tarn::test::PostgresServer::kPassword + "@127.0.0.1:" + std::to_string(proxy.port()) +
                          "/" + tarn::test::PostgresServer::kDatabase;
  for (const auto& [name, uri] : {std::pair<std::string, std::string>{"direct", server.Uri()},
                                  std::pair<std::string, std::string>{"+50 ms each way", via}}) {
    for (const int clients : {1, 4, 16}) {
      tarn::UserStore store;
      store.OpenStore(uri);
      const Figures figures = Measure(store, clients, users, std::chrono::seconds(seconds));
      std::printf("| %s | %d | %.1f | %.1f | %d |\n", name.c_str(), clients, figures.per_second, figures.median_ms,
                  figures.failed);
      std::fflush(stdout);
    }
  }

  // A partition: 16 checks queued on a relay's store when the proxy stops.
  tarn::UserStore store;
  store.OpenStore(via, tarn::kDefaultDatabaseTimeout);
  store.CheckLogin("user1", "pw");
  proxy.Stall();
  std::vector<double> ended(16);
  std::vector<std::thread> checks;
  for (int i = 0; i < 16; ++i) {
    checks.emplace_back([&, i] {
      const auto sent = Clock::now();
      try {
        store.CheckLogin("user" + std::to_string(i), "pw");
      } catch (const std::exception&) {
      }
      ended[static_cast<std::size_t>(i)] = std::chrono::duration<double>(Clock::now() - sent).count();
    });
  }
  for (std::thread& check : checks) check.join();
  std::sort(ended.begin(), ended.end());
  std::printf("\npartition, 16 checks queued, DATABASE_TIMEOUT %lld s: first ended after %.2f s, median %.2f s, "
              "last %.2f s (goal: each within %lld s)\n",
              static_cast<long long>(tarn::kDefaultDatabaseTimeout.count()), ended.front(), ended[8], ended.back(),
              static_cast<long long>(tarn::kDefaultDatabaseTimeout.count() + 1));
  return 0;
}
