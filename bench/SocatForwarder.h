// The reference relay: a socat process that takes one connection on
// 127.0.0.1 and forwards it, both ways, to another port of 127.0.0.1.
//
// Not thread safe; the owner starts it, connects through it, and destroys it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarn::bench {

class SocatForwarder {
 public:
  // Starts `socat_path` listening on a free port and forwarding to
  // 127.0.0.1:target_port, with `-b buffer_bytes` when given (socat's own
  // default otherwise). Returns once socat listens. Throws
  // std::runtime_error when it does not start. The child dies with us.
  SocatForwarder(const std::string& socat_path, int target_port, std::optional<int> buffer_bytes);
  // Ends socat (SIGTERM) and waits for it.
  ~SocatForwarder();
  SocatForwarder(const SocatForwarder&) = delete;
  SocatForwarder& operator=(const SocatForwarder&) = delete;

  // Where socat listens.
  int listen_port() const { return listen_port_; }

 private:
  // Starts socat on `port`; false when it does not listen within a second.
  bool TryStart(const std::string& socat_path, int port, int target_port, std::optional<int> buffer_bytes);
  void Stop();

  pid_t pid_ = -1;
  int listen_port_ = 0;
};

}  // namespace tarn::bench
