/*
 * Starts the relay on port 0 and reads the real port back once the server is active.
 */
#include "ControlRelayFixture.h"

namespace tarn::test {

void ControlRelayFixture::Start(const RelayLimits& limits) {
  relay_ = std::make_unique<ControlRelay>(
      log_, [](const std::string&, const std::string&) { return false; }, limits);
  relay_->FServer().AddBinding(0);
  relay_->FServer().SetActive(true);
  port_ = relay_->FServer().BindingPort();
}

}  // namespace tarn::test
