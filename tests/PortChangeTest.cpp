// A port entry that can never be bound is refused before the service stops.
#include "PortChange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Settings.h"

namespace tarn {
namespace {

TEST(PortChange, AnEntryThatIsNoPortLeavesTheServiceWhereItWas) {
  ConnectionServer server({.on_connect = [](const auto&) {}, .on_execute = [](const auto&) {},
                           .on_disconnect = [](const auto&) {}, .on_exception = [](const auto&, const auto&) {}},
                          ServerOptions{});
  server.AddBinding(0);
  server.SetActive(true);
  const std::int32_t port = server.BindingPort();
  WriteSetting("SERVER_PORT", QString::number(port));

  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {"70000", "Port 70000 is outside the range 0 to 65535"},
      {"-1", "Port -1 is outside the range 0 to 65535"},
      {"seven", "'seven' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    try {
      ApplyPortEntry(server, "SERVER_PORT", c.entry, [&](const std::string& line) { lines.push_back(line); });
      ADD_FAILURE() << c.entry << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_TRUE(server.IsActive()) << c.entry;
    EXPECT_EQ(server.BindingPort(), port) << c.entry;
    EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(port)) << c.entry;
    EXPECT_TRUE(lines.empty()) << c.entry;
  }
}

}  // namespace
}  // namespace tarn
