// The operator's settings file under both windows: opening and closing a
// window leaves it byte for byte as written (the placement goes to the state
// file), and a port change alters the port's line alone.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "qt/PortChange.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"
#include "QtTestSupport.h"
#include "uServer.h"
#include "uTarn_Relay.h"

namespace tarn {
namespace {

// As an operator writes it: comments of both kinds, commented examples,
// blank lines, another section, a port line with its own comment.
QByteArray HandWritten(const char* port_setting) {
  return QByteArray("# Tarn on this host, kept by hand.\n"
                    "; Both programs read it.\n"
                    "\n"
                    "[General]\n"
                    "# CODE_PAGE=CP949\n"
                    "# PUBLIC_IP_URL=http://checkip.dyndns.org/\n") +
         port_setting +
         "=0   \n"
         "; any free port for now\n"
         "\n"
         "SEND_TIMEOUT = 30\n"
         "\n"
         "[Notes]\n"
         "owner=ops\n";
}

// A file that cannot be opened gives a text that HandWritten never produces, so the comparison
// fails with a readable cause instead of passing for an empty file.
QByteArray Bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// `server` downcasts without a check, so it may only be given a window that `make` of the same
// entry built.
struct WindowCase {
  const char* name;
  const char* port_setting;
  std::function<std::unique_ptr<ServiceWindow>()> make;
  std::function<ConnectionServer&(ServiceWindow&)> server;
};

std::vector<WindowCase> Windows() {
  return {
      {"Tarn_Server", "SERVER_PORT", [] { return std::make_unique<TFrmTarnServer>(); },
       [](ServiceWindow& window) -> ConnectionServer& {
         return static_cast<TFrmTarnServer&>(window).relay().FServer();
       }},
      {"Tarn_Relay", "FILE_PORT", [] { return std::make_unique<TfrmRelay>(); },
       [](ServiceWindow& window) -> ConnectionServer& { return static_cast<TfrmRelay&>(window).relay().FServer(); }},
  };
}

class OperatorSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = folder_.filePath("Tarnwick.conf");
    UseSettingsFile(file_);
    // A placement file left by an earlier run would satisfy the check for a saved placement
    // without anything being saved.
    QFile::remove(PlacementFile());
  }
  void TearDown() override { UseSettingsFile(QString()); }

  void Write(const QByteArray& bytes) {
    QFile file(file_);
    // The old bytes have to go: the second window's text, with FILE_PORT in place of SERVER_PORT,
    // is two bytes shorter than the first's, and a leftover tail would spoil the comparison.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

  QTemporaryDir folder_;
  QString file_;
};

TEST_F(OperatorSettingsFileTest, OpeningAndClosingAWindowLeavesTheFileAsWritten) {
  for (const WindowCase& c : Windows()) {
    // Removed for each window, not just in SetUp, or the first window's placement would vouch for
    // the second.
    QFile::remove(PlacementFile());
    const QByteArray written = HandWritten(c.port_setting);
    Write(written);
    {
      // The block ends the window's life before the file is read, so anything written by its
      // closing or its destructor is compared too.
      auto window = c.make();
      window->show();
      ConnectionServer& server = c.server(*window);
      ASSERT_TRUE(test::WaitUntil([&] { return server.IsActive(); }, std::chrono::seconds(30))) << c.name;
      window->move(window->pos() + QPoint(7, 5));
      window->close();
    }
    EXPECT_EQ(Bytes(file_), written) << c.name;
    // The placement went to the state file of its own.
    EXPECT_TRUE(Bytes(PlacementFile()).contains("Windows")) << c.name;
  }
}

TEST_F(OperatorSettingsFileTest, APortChangeAltersThePortLineAlone) {
  for (const WindowCase& c : Windows()) {
    const QByteArray written = HandWritten(c.port_setting);
    Write(written);
    auto window = c.make();
    window->show();
    ConnectionServer& server = c.server(*window);
    ASSERT_TRUE(test::WaitUntil([&] { return server.IsActive(); }, std::chrono::seconds(30))) << c.name;
    const int port = test::FreePort();
    ApplyPortEntry(server, c.port_setting, QString::number(port), [](const std::string&) {});
    window->close();
    QByteArray expected = written;
    const QByteArray old_line = QByteArray(c.port_setting) + "=0   \n";
    expected.replace(old_line, QByteArray(c.port_setting) + "=" + QByteArray::number(port) + "   \n");
    EXPECT_EQ(Bytes(file_), expected) << c.name;
    EXPECT_EQ(ReadSetting(c.port_setting), QString::number(port)) << c.name;
  }
}

}  // namespace
}  // namespace tarn
