// What both programs give their browser console (qt/ProgramConsole).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <stdexcept>

#include "qt/ProgramConsole.h"

namespace tarn {
namespace {

std::atomic<int> hangups{0};

TEST(ConsoleProgramHooks, TheReloadWaitsUntilTheProgramWatchesForSighup) {
  ConsoleHooks hooks;
  AddProgramHooks(hooks);
  struct sigaction before {};
  ::sigaction(SIGHUP, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  EXPECT_THROW(hooks.reload(), std::runtime_error);  // the signal would have ended the program
  struct sigaction watch {};
  watch.sa_handler = [](int) { ++hangups; };
  ::sigaction(SIGHUP, &watch, nullptr);
  hooks.reload();
  ::sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(hangups.load(), 1);
}

TEST(ConsoleProgramHooks, SignInFailuresPenaliseTheAddressAndThenItsBlock) {
  ConsoleHooks hooks;
  AddProgramHooks(hooks);
  for (int i = 0; i < 5; ++i) hooks.sign_in_result("127.0.3.1", "boss", false);
  EXPECT_TRUE(hooks.sign_in_penalised("127.0.3.1"));
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.3.2"));
  // A crowd spread over the block, four tries an address, until the block
  // has seen kSignInBlockFailureLimit failures in all.
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.3.200"));
  for (std::uint32_t failures = 5, address = 2; failures < kSignInBlockFailureLimit; ++address) {
    for (int i = 0; i < 4 && failures < kSignInBlockFailureLimit; ++i, ++failures) {
      hooks.sign_in_result("127.0.3." + std::to_string(address), "boss", false);
    }
  }
  EXPECT_TRUE(hooks.sign_in_penalised("127.0.3.200"));  // never tried, but in the block
  EXPECT_FALSE(hooks.sign_in_penalised("127.0.4.1"));   // another block
}

}  // namespace
}  // namespace tarn
