// A Tarn_Server relay in this process for the tests of its forwarding over
// real sockets: it refuses every login, logs to a CapturingLogSink and
// listens on a port that the system chose.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "CapturingLogSink.h"
#include "ControlRelay.h"

namespace tarn::test {

class ControlRelayFixture : public ::testing::Test {
 protected:
  // Starts a relay under `limits`, in place of the one running (if any).
  // Throws what the server's start throws. Test thread only.
  void Start(const RelayLimits& limits);

  CapturingLogSink log_;  // outlives the relay, which logs until it is gone
  std::unique_ptr<ControlRelay> relay_;
  int port_ = 0;
};

}  // namespace tarn::test
