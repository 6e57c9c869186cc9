/*
 * One background thread fetches every port in turn, counts each outcome, then waits a second or
 * until the destructor wakes it. The stop flag is shared under the mutex, while the counts are
 * atomics that can be read without it.
 */
#include "MetricsScraper.h"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "LoopbackSocket.h"

namespace tarn::bench {
namespace {

// GETs /metrics from 127.0.0.1:port; true when the answer is 200 and ends.
bool FetchMetrics(int port) {
  try {
    const Socket socket = ConnectLoopback(port);
    static const std::string kRequest = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    SendBytes(socket, {reinterpret_cast<const std::uint8_t*>(kRequest.data()), kRequest.size()});
    std::string answer;
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
      // An HTTP/1.0 request without keep-alive has the server close after its answer, so end of
      // stream marks the end.
      if (got == 0) break;
      if (got < 0) return false;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer.rfind("HTTP/1.1 200 ", 0) == 0 || answer.rfind("HTTP/1.0 200 ", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

MetricsScraper::MetricsScraper(std::vector<int> ports) : ports_(std::move(ports)) {
  if (!ports_.empty()) thread_ = std::thread([this] { Run(); });
}

MetricsScraper::~MetricsScraper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that the change cannot fall between Run's test of the flag and its
    // wait, which would lose the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MetricsScraper::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Fetches can block for long, so they run unlocked.
    lock.unlock();
    for (const int port : ports_) (FetchMetrics(port) ? scrapes_ : failures_).fetch_add(1);
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
  }
}

}  // namespace tarn::bench
