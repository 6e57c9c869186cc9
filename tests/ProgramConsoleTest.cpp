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

}  // namespace
}  // namespace tarn
