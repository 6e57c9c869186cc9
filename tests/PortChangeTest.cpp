// A port entry that can never be bound, or a port that cannot be listened
// on, is refused before the service stops; the port box shows the port;
// failures read in the operator's words.
#include "qt/PortChange.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLineEdit>
#include <QTest>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "qt/Settings.h"
#include "QtTestSupport.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Handlers that do nothing: a connection that sends nothing stays open
// until its peer or the server ends it.
ServerHandlers QuietHandlers() {
  // Generic lambdas take whatever argument types the server passes, so the tests need not name
  // them.
  return {.on_connect = [](const auto&) {},
          .on_execute = [](const auto&) {},
          .on_disconnect = [](const auto&) {},
          .on_exception = [](const auto&, const auto&) {}};
}

// Each refused entry must throw std::invalid_argument and leave four things alone: the running
// service, its port, the stored setting and the log. Any other exception type escapes the catch
// and fails the test.
TEST(PortChange, AnEntryThatIsNoPortLeavesTheServiceWhereItWas) {
  ConnectionServer server(QuietHandlers(), ServerOptions{});
  server.AddBinding(0);
  server.SetActive(true);
  // Port 0 lets the system pick a free port, so the real number is read back only after the server
  // has started.
  const std::int32_t port = server.BindingPort();
  WriteSetting("SERVER_PORT", QString::number(port));

  // The first two entries are integers outside the range; the third does not parse at all and gets
  // a different message.
  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {"70000", "포트 70000은(는) 0~65535 범위 밖입니다"},
      {"-1", "포트 -1은(는) 0~65535 범위 밖입니다"},
      {"seven", "'seven' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    try {
      ApplyPortEntry(server, "SERVER_PORT", c.entry, [&](const std::string& line) { lines.push_back(line); });
      // ADD_FAILURE does not end the test, so the state checks below still run for this entry and
      // the remaining ones.
      ADD_FAILURE() << c.entry << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_TRUE(server.IsActive()) << c.entry;
    EXPECT_EQ(server.BindingPort(), port) << c.entry;
    EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(port)) << c.entry;
    // A successful change logs the stop first, so an empty log shows that the refusal came before
    // any step of the move.
    EXPECT_TRUE(lines.empty()) << c.entry;
  }
}

TEST(PortChange, APortInUseDropsNobodyAndLeavesTheSettingsFileAsItWas) {
  test::ClearSettings();
  ConnectionServer server(QuietHandlers(), ServerOptions{});
  server.AddBinding(0);
  server.SetActive(true);
  const std::int32_t port = server.BindingPort();
  WriteSetting("SERVER_PORT", QString::number(port));
  // Taken after the setting is written, so the later comparison covers the whole file and not just
  // this one key.
  const QByteArray file_before = test::SettingsFileBytes();
  test::TestClient client(port);
  // A connect can complete before the server has counted it; waiting for 1 gives the later count
  // of 2 a known start.
  ASSERT_TRUE(test::WaitUntil([&] { return server.Connections() == 1; }));

  const int taken = test::FreePort();
  asio::io_context io;
  // The constructor binds and listens at once, and the acceptor lives to the end of the test, so
  // the port stays taken throughout. The wildcard address occupies it on every local IPv4 address.
  asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), taken));
  std::vector<std::string> lines;
  try {
    ApplyPortEntry(server, "SERVER_PORT", QString::number(taken),
                   [&](const std::string& line) { lines.push_back(line); });
    ADD_FAILURE() << "a taken port was moved to";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
    EXPECT_EQ(ServiceErrorText(error), QString("포트 %1은(는) 다른 프로그램이 사용 중입니다").arg(taken));
    // The line depends on the state passed in: with the server active it ends by naming the old
    // port as still served. Here arg(taken) fills both %1 places and arg(port) fills %2.
    EXPECT_EQ(PortChangeFailedLine(QString::number(taken), error, server.IsActive(), port),
              QString("%1 서비스 포트 변경 실패: 포트 %1은(는) 다른 프로그램이 사용 중입니다 (%2 포트 서비스 계속)")
                  .arg(taken)
                  .arg(port));
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(server.IsActive());
  EXPECT_EQ(server.BindingPort(), port);
  EXPECT_EQ(test::SettingsFileBytes(), file_before);
  // The client is still connected, and the old port still takes new ones.
  EXPECT_TRUE(client.Silent(100ms));
  // Reaching 2 needs both halves: the old port still accepts, and the first client is still
  // counted.
  test::TestClient later(port);
  EXPECT_TRUE(test::WaitUntil([&] { return server.Connections() == 2; }));
}

// Runs a change that does nothing and then a real one on the same server and log, telling them
// apart by the return value: false when the port is already in service, true once it has moved.
TEST(PortChange, TheNewPortIsStoredOnceItServesAndThePortInServiceChangesNothing) {
  test::ClearSettings();
  ConnectionServer server(QuietHandlers(), ServerOptions{});
  server.AddBinding(0);
  server.SetActive(true);
  const std::int32_t port = server.BindingPort();
  // The caller names the settings key; a key other than the one used in the tests above shows that
  // the new port is stored under the name passed in.
  WriteSetting("FILE_PORT", QString::number(port));
  test::TestClient client(port);
  ASSERT_TRUE(test::WaitUntil([&] { return server.Connections() == 1; }));
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line) { lines.push_back(line); };

  // The port in service again: nothing to move, nobody dropped.
  EXPECT_FALSE(ApplyPortEntry(server, "FILE_PORT", QString::number(port), log));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(client.Silent(100ms));

  const int new_port = test::FreePort();
  EXPECT_TRUE(ApplyPortEntry(server, "FILE_PORT", QString::number(new_port), log));
  // The order matters: the stop names the old port, the change and the start name the new one.
  // Moving from 5000 to 6000 would log 5000 stopped, 6000 changed, 6000 started.
  EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(port) + " 서비스 멈춤",
                                             std::to_string(new_port) + " 서비스 포트 변경",
                                             std::to_string(new_port) + " 서비스 시작"}));
  EXPECT_EQ(ReadSetting("FILE_PORT"), QString::number(new_port));
  EXPECT_TRUE(client.WaitClosed());  // a change that succeeds ends the connections, as the question said
  test::TestClient moved(new_port);
  // The count is 1 and not 2 because the earlier client was dropped by the move.
  EXPECT_TRUE(test::WaitUntil([&] { return server.Connections() == 1; }));
}

TEST(PortChange, ThePortBoxShowsTheCurrentPortWholeAndKeepsFiveDigits) {
  // One, four and five digits, so that the width checks cover the shortest and the longest
  // caption.
  for (const std::int32_t current : {0, 1301, 65535}) {
    PortDialog box(current);
    // Showing the box applies its layout; widths read before that would not be the final ones.
    box.show();
    const QString caption = "변경할 포트를 입력하세요(" + QString::number(current) + ")";
    EXPECT_EQ(box.windowTitle(), caption);
    EXPECT_EQ(box.lbl_caption->text(), caption);
    EXPECT_EQ(box.lbl_current->text(), "서비스중인 포트: " + QString::number(current));
    // Nothing of the caption is cut, inside the box or in a title bar of
    // the box's width.
    EXPECT_GE(box.lbl_caption->width(), box.lbl_caption->fontMetrics().horizontalAdvance(caption)) << current;
    EXPECT_GE(box.width(), box.fontMetrics().horizontalAdvance(caption) + 100) << current;
    EXPECT_EQ(box.edit_port->value(), current);
    EXPECT_EQ(box.edit_port->minimum(), 0);
    // The box accepts more than a valid port on purpose. With a maximum of 65535 it would refuse
    // the last digit of 99999, and the operator would never see the message that names the range.
    EXPECT_EQ(box.edit_port->maximum(), 99999);
    EXPECT_EQ(box.Entry(), QString::number(current));
  }
  // Five digits typed stay five digits: the change then names the range.
  PortDialog box(1301);
  box.show();
  // Selecting the old text makes the typed digits replace 1301 rather than join it.
  box.edit_port->findChild<QLineEdit*>()->selectAll();
  QTest::keyClicks(box.edit_port, "99999");
  EXPECT_EQ(box.Entry(), "99999");
  // A value set from code is clamped to the minimum, so -5 becomes 0.
  box.edit_port->setValue(-5);
  EXPECT_EQ(box.Entry(), "0");
}

// The wording is built from the exception's type, error code and message together. The same
// EADDRINUSE names port 7777 when the message carries it, while the short reason stays the same
// whatever the message says.
TEST(PortChange, FailuresInTheOperatorsWords) {
  const struct {
    std::exception_ptr error;
    const char* text;
    const char* reason;
  } cases[] = {
      {std::make_exception_ptr(std::invalid_argument("Port 70000 is outside the range 0 to 65535")),
       "포트 70000은(는) 0~65535 범위 밖입니다", "잘못된 포트"},
      {std::make_exception_ptr(std::invalid_argument("'x' is not a valid integer value")),
       "'x' is not a valid integer value", "잘못된 포트"},
      {std::make_exception_ptr(std::system_error(EADDRINUSE, std::system_category(), "bind")), nullptr,
       "포트 사용 중"},
      {std::make_exception_ptr(std::system_error(EADDRINUSE, std::system_category(), "cannot listen on port 7777")),
       "포트 7777은(는) 다른 프로그램이 사용 중입니다", "포트 사용 중"},
      {std::make_exception_ptr(std::system_error(EACCES, std::system_category(), "cannot listen on port 80")),
       "포트 80을(를) 열 권한이 없습니다", "포트 권한 없음"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full", "시작 실패"},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing keeps the original type behind the std::exception reference, so the functions
      // under test must tell the kinds apart themselves.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      // A null text marks the case whose message names no port; only its short reason is checked.
      if (c.text) {
        EXPECT_EQ(ServiceErrorText(error), QString::fromUtf8(c.text));
      }
      EXPECT_EQ(StopReason(error), QString::fromUtf8(c.reason)) << error.what();
    }
  }
}

}  // namespace
}  // namespace tarn
