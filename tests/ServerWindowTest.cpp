// Tarn_Server's main window and log window, as real widgets on the
// offscreen platform, with real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <QScreen>

#include <QDateTime>
#include <QDir>
#include <QInputDialog>
#include <unistd.h>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTcpServer>

#include "ControlProtocol.h"
#include "QtTestSupport.h"
#include "WindowPlacement.h"
#include "Settings.h"
#include "TestClient.h"
#include "uConfig.h"
#include "uServer.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::TestClient;
using test::WaitUntil;

class ServerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearSettings();
    port_ = test::FreePort();
    WriteSetting("SERVER_PORT", QString::number(port_));
  }

  // The program's start: main window, then the log window.
  void Open() {
    frame_ = std::make_unique<TFrmTarnServer>();
    frame_->show();
    log_window_ = new TfrmLog;
    frame_->AddChild(log_window_);
    frame_->SetLogWindow(log_window_);
  }

  QStringList LogLines() const {
    return log_window_->Memo1->toPlainText().split('\n', Qt::SkipEmptyParts);
  }
  bool WaitForLine(const QString& line) {
    return WaitUntil([&] { return LogLines().contains(line); });
  }
  // Runs the first tick and waits until the server listens.
  void StartServer() {
    ASSERT_TRUE(WaitUntil([&] { return !frame_->Timer1->isActive(); }, 5s)) << "the first tick never came";
    ASSERT_TRUE(frame_->relay().FServer().IsActive());
  }
  std::unique_ptr<TestClient> Connect(int port, const std::string& source = "127.0.0.1") {
    auto client = std::make_unique<TestClient>(port, source);
    EXPECT_EQ(client->ReceiveInts(3), (std::vector<std::int32_t>{control::CMD_WELCOME, 0, 0}));
    return client;
  }

  int port_ = 0;
  std::unique_ptr<TFrmTarnServer> frame_;
  TfrmLog* log_window_ = nullptr;
};

TEST_F(ServerWindowTest, CaptionsAndTheTopStrip) {
  Open();
  EXPECT_EQ(frame_->windowTitle(), "원격서버");
  // 1104 by 700, centred, fitted into the screen (the offscreen one is small).
  const QRect available = frame_->screen()->availableGeometry();
  EXPECT_EQ(frame_->size(), QSize(1104, 700).boundedTo(available.size()));
  EXPECT_TRUE(available.contains(frame_->geometry()));
  EXPECT_EQ(log_window_->windowTitle(), "로그 확인");
  EXPECT_EQ(log_window_->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(log_window_->Memo1->isReadOnly());
  EXPECT_EQ(log_window_->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  TopStrip* strip = frame_->Panel1;
  EXPECT_EQ(strip->CheckBox1->text(), "기타정보");
  EXPECT_TRUE(strip->CheckBox1->isChecked());
  EXPECT_TRUE(strip->lbl_server->text().isEmpty());
  EXPECT_EQ(strip->Button2->text(), "서비스 포트변경");
  EXPECT_EQ(strip->Button1->text(), "아이피정보확인");

  // The buttons stay at the right edge, Button2 just left of Button1, also
  // after a resize.
  for (int width : {1104, 1400}) {
    frame_->resize(width, 700);
    QApplication::processEvents();
    const QRect button1 = strip->Button1->geometry();
    const QRect button2 = strip->Button2->geometry();
    EXPECT_GE(button1.right(), strip->width() - 10) << width;
    EXPECT_LT(button2.right(), button1.left()) << width;
    EXPECT_GE(button2.width(), strip->Button2->sizeHint().width()) << "caption clipped";
  }
}

TEST_F(ServerWindowTest, FirstTickStartsTheServerOnTheStoredPort) {
  Open();
  StartServer();
  EXPECT_EQ(LogLines(), QStringList{QString::number(port_) + " 포트 서비스 시작"});
  auto client = Connect(port_);
  EXPECT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
}

TEST_F(ServerWindowTest, TheFirstTickMinimisesTheAdministrationWindow) {
  const std::string folder = QDir::tempPath().toStdString() + "/tarn-config-" + std::to_string(::getpid());
  QDir().mkpath(QString::fromStdString(folder));
  Open();
  auto* config = new TfrmConfig(QString::fromStdString(folder + "/Remote.db"));
  frame_->AddChild(config);
  frame_->SetConfigWindow(config);
  frame_->SetUserStore(&config->store());
  EXPECT_FALSE(config->isMinimized());
  StartServer();
  EXPECT_TRUE(config->isMinimized());
  EXPECT_TRUE(config->store().IsOpen());

  // Login checks reach the administration window's store.
  config->store().AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "pw");
  auto client = Connect(port_);
  client->Send(Frame({control::CMD_LOGIN_CHECK, 6, 0}, "kim,pw"));
  EXPECT_EQ(client->Receive(12 + 8), Frame({control::CMD_LOGIN_CHECK, 8, 0}, "kim,TRUE"));
  frame_.reset();
  QDir(QString::fromStdString(folder)).removeRecursively();
}

TEST_F(ServerWindowTest, ClosingTheLogWindowMinimisesIt) {
  Open();
  log_window_->close();
  EXPECT_TRUE(log_window_->isMinimized());
  EXPECT_FALSE(frame_->mdiArea->subWindowList().isEmpty());
  frame_->AddLogLine("still logging");
  EXPECT_TRUE(LogLines().contains("still logging"));
}

TEST_F(ServerWindowTest, AnUntickedSwitchDropsLinesForGood) {
  Open();
  frame_->Panel1->CheckBox1->setChecked(false);
  StartServer();
  auto client = Connect(port_);
  client->Close();
  WaitUntil([] { return false; }, 300ms);  // let the connection's lines arrive
  frame_->Panel1->CheckBox1->setChecked(true);
  WaitUntil([] { return false; }, 100ms);
  EXPECT_TRUE(LogLines().isEmpty());
  auto later = Connect(port_);
  EXPECT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
  EXPECT_EQ(LogLines().size(), 1);
}

TEST_F(ServerWindowTest, PortChangeAnsweredYesMovesTheServer) {
  Open();
  StartServer();
  // Peers of two rooms: their leave lines come from their own threads while
  // the UI thread is busy stopping the server.
  std::vector<std::unique_ptr<TestClient>> peers;
  for (const char* room : {"3", "4"}) {
    for (const char* role : {"1", "0"}) {
      const std::string join = std::string(room) + "," + role;
      peers.push_back(Connect(port_));
      peers.back()->Send(Frame({control::CMD_JOIN_ROOM, static_cast<std::int32_t>(join.size()), 0}, join));
      ASSERT_TRUE(WaitForLine(QString(room) + (*role == '1' ? " 번방 원격 대기 시작" : " 번방 원격 제어 시작(1)")));
    }
  }
  log_window_->Memo1->clear();

  const int new_port = test::FreePort();
  QString question;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    question = box->text();
    EXPECT_EQ(box->windowTitle(), "확인창");
    test::WhenDialogOpens<QInputDialog>([&](QInputDialog* input) {
      EXPECT_EQ(input->windowTitle(), "변경할 포트입력하세요(" + QString::number(port_) + ")");
      EXPECT_EQ(input->textValue(), QString::number(port_));
      input->setTextValue(QString::number(new_port));
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();

  EXPECT_EQ(question, "포트를 변경하시면 현재 서비스중인 경우 접속이 종료됩니다.\r\n계속 진행하시겠습니까?\r\n서비스중인 포트: " +
                          QString::number(port_));
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(new_port));
  ASSERT_TRUE(WaitUntil([&] { return LogLines().count("127.0.0.1 접속 종료") == 4; }));
  auto client = Connect(new_port);
  const QStringList lines = LogLines();
  // The three service lines in order, each peer's lines in its own order.
  const auto stopped = lines.indexOf(QString::number(port_) + " 서비스 멈춤");
  const auto changed = lines.indexOf(QString::number(new_port) + " 서비스 포트 변경");
  const auto started = lines.indexOf(QString::number(new_port) + " 서비스 시작");
  ASSERT_GE(stopped, 0);
  EXPECT_LT(stopped, changed);
  EXPECT_LT(changed, started);
  EXPECT_EQ(lines.count("127.0.0.1 접속 종료"), 4);
  for (const char* room : {"3", "4"}) {
    const QString n = room;
    const auto counted_out = lines.indexOf(n + " 번방 원격 제어 종료(0)");
    const auto host_left = lines.indexOf(n + " 번방 원격 대기 종료");
    // Whichever left first, the host's leave and the viewer's count-out
    // are both there (the viewer's only while the host's list still stood).
    EXPECT_TRUE(host_left >= 0) << room;
    if (counted_out >= 0) {
      EXPECT_LT(counted_out, host_left) << room;
    }
  }
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(ServerWindowTest, PortChangeAnsweredNoChangesNothing) {
  Open();
  StartServer();
  auto client = Connect(port_);
  ASSERT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
  log_window_->Memo1->clear();
  test::AnswerMessageBox(QMessageBox::No);
  frame_->Button2Click();
  EXPECT_TRUE(LogLines().isEmpty());
  EXPECT_TRUE(client->Silent(100ms));  // still connected
  EXPECT_EQ(frame_->relay().FServer().BindingPort(), port_);
}

TEST_F(ServerWindowTest, PortChangeCancelledRestartsOnTheSamePort) {
  Open();
  StartServer();
  auto client = Connect(port_);
  test::ClearSettings();
  log_window_->Memo1->clear();
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<QInputDialog>([](QInputDialog* input) {
      input->setTextValue("9999");  // typed, then cancelled: the default text counts
      input->reject();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(port_));
  auto again = Connect(port_);
  EXPECT_TRUE(WaitForLine(QString::number(port_) + " 서비스 시작"));
}

TEST_F(ServerWindowTest, PortChangeWithABadEntryShowsTheMessageAndKeepsTheServer) {
  Open();
  StartServer();
  QString message;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<QInputDialog>([&](QInputDialog* input) {
      test::CloseNextMessageBox(&message);
      input->setTextValue("80x0");
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_EQ(message, "입력하신 포트가 정상적이지 않습니다.\r\n'80x0' is not a valid integer value");
  EXPECT_TRUE(frame_->relay().FServer().IsActive());
  EXPECT_EQ(frame_->relay().FServer().BindingPort(), port_);
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(port_));
}

TEST_F(ServerWindowTest, PortChangeToAPortInUseLeavesTheServerStoppedWithTheValueStored) {
  Open();
  StartServer();
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
  const int taken = squatter.serverPort();
  log_window_->Memo1->clear();
  QString message;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<QInputDialog>([&](QInputDialog* input) {
      test::CloseNextMessageBox(&message);
      input->setTextValue(QString::number(taken));
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_TRUE(message.startsWith("입력하신 포트가 정상적이지 않습니다.\r\n")) << message.toStdString();
  EXPECT_GT(message.size(), QString("입력하신 포트가 정상적이지 않습니다.\r\n").size());
  EXPECT_FALSE(frame_->relay().FServer().IsActive());
  EXPECT_EQ(ReadSetting("SERVER_PORT"), QString::number(taken));
  EXPECT_EQ(LogLines(), (QStringList{QString::number(port_) + " 서비스 멈춤",
                                     QString::number(taken) + " 서비스 포트 변경"}));
}

TEST_F(ServerWindowTest, AStartOnAPortInUseShowsTheErrorAndAPortChangeRecovers) {
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
  WriteSetting("SERVER_PORT", QString::number(squatter.serverPort()));
  QString error;
  test::CloseNextMessageBox(&error);
  Open();
  ASSERT_TRUE(WaitUntil([&] { return !error.isEmpty(); }, 5s));
  EXPECT_FALSE(frame_->relay().FServer().IsActive());
  EXPECT_EQ(LogLines(), QStringList{QString::number(squatter.serverPort()) + " 포트 서비스 시작"});

  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<QInputDialog>([&](QInputDialog* input) {
      input->setTextValue(QString::number(port_));
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_TRUE(frame_->relay().FServer().IsActive());
  auto client = Connect(port_);
}

TEST_F(ServerWindowTest, ClosingTheWindowWithPeersLogsNoDisconnect) {
  Open();
  StartServer();
  auto host = Connect(port_);
  host->Send(Frame({control::CMD_JOIN_ROOM, 3, 0}, "5,1"));
  ASSERT_TRUE(WaitForLine("5 번방 원격 대기 시작"));
  auto viewer = Connect(port_);
  viewer->Send(Frame({control::CMD_JOIN_ROOM, 3, 0}, "5,0"));
  ASSERT_TRUE(WaitForLine("5 번방 원격 제어 시작(1)"));
  frame_->close();
  EXPECT_TRUE(frame_->StoppedCleanly());
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer->WaitClosed());
  WaitUntil([] { return false; }, 200ms);
  EXPECT_FALSE(LogLines().contains("127.0.0.1 접속 종료"));
  EXPECT_FALSE(LogLines().contains("5 번방 원격 대기 종료"));
}

TEST_F(ServerWindowTest, TheStatusBarAndTheRoomWindowShowAHostWithTwoViewers) {
  const QDateTime opened = QDateTime::currentDateTime().addSecs(-1);
  Open();
  StartServer();
  QLabel* status = frame_->StatusBar1->lbl_status;
  EXPECT_EQ(status->text(), "접속 0 · 방 0 · 수신 0 B/s · 송신 0 B/s");

  auto host = Connect(port_, "127.0.0.1");
  auto first = Connect(port_, "127.0.0.2");
  auto second = Connect(port_, "127.0.0.3");
  host->Send(Frame({control::CMD_JOIN_ROOM, 3, 0}, "8,1"));
  ASSERT_TRUE(WaitForLine("8 번방 원격 대기 시작"));
  first->Send(Frame({control::CMD_JOIN_ROOM, 3, 0}, "8,0"));
  ASSERT_TRUE(WaitForLine("8 번방 원격 제어 시작(1)"));
  second->Send(Frame({control::CMD_JOIN_ROOM, 3, 0}, "8,0"));
  ASSERT_TRUE(WaitForLine("8 번방 원격 제어 시작(2)"));
  // The status bar's own tick brings the figures.
  EXPECT_TRUE(WaitUntil([&] { return status->text().startsWith("접속 3 · 방 1 · "); })) << status->text().toStdString();

  frame_->actRooms->trigger();
  TfrmRooms* rooms = frame_->RoomsWindow();
  ASSERT_NE(rooms, nullptr);
  EXPECT_EQ(rooms->windowTitle(), "방 현황");
  EXPECT_TRUE(rooms->isVisible());
  EXPECT_EQ(frame_->mdiArea->activeSubWindow(), rooms);
  QTableWidget* table = rooms->ListRooms;
  const auto cell = [&](TfrmRooms::Column column) {
    return table->item(0, column) ? table->item(0, column)->text() : QString();
  };
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(cell(TfrmRooms::kRoom), "8");
  EXPECT_EQ(cell(TfrmRooms::kHost), "127.0.0.1");
  EXPECT_EQ(cell(TfrmRooms::kViewerCount), "2");
  EXPECT_EQ(cell(TfrmRooms::kViewers), "127.0.0.2, 127.0.0.3");
  EXPECT_EQ(cell(TfrmRooms::kRelayed), "0 B");
  const QDateTime since = QDateTime::fromString(cell(TfrmRooms::kSince), "yyyy-MM-dd HH:mm:ss");
  ASSERT_TRUE(since.isValid()) << cell(TfrmRooms::kSince).toStdString();
  EXPECT_GE(since, opened);
  EXPECT_LE(since, QDateTime::currentDateTime());

  // A screen frame of 12 + 1000 bytes to each viewer: 2024 bytes relayed,
  // and traffic both ways in the status bar between two refreshes (its
  // timer stopped, so no tick falls between them).
  frame_->StatusBar1->Timer->stop();
  frame_->StatusBar1->Refresh();
  const std::uint64_t sent_before = frame_->relay().FServer().Stats().bytes_sent;
  const std::string screen = Frame({control::CMD_HOST_BROADCAST_A, 1, 1000}, std::string(1000, 's'));
  host->Send(screen);
  EXPECT_EQ(first->Receive(screen.size()), screen);
  EXPECT_EQ(second->Receive(screen.size()), screen);
  ASSERT_TRUE(WaitUntil([&] { return frame_->relay().FServer().Stats().bytes_sent >= sent_before + 2 * screen.size(); }));
  frame_->StatusBar1->Refresh();
  const auto figures = QRegularExpression("^접속 3 · 방 1 · 수신 (.+) · 송신 (.+)$").match(status->text());
  ASSERT_TRUE(figures.hasMatch()) << status->text().toStdString();
  EXPECT_NE(figures.captured(1), "0 B/s");
  EXPECT_NE(figures.captured(2), "0 B/s");
  EXPECT_TRUE(figures.captured(2).contains(QRegularExpression("^[0-9.]+ (B|KB|MB|GB)/s$"))) << status->text().toStdString();
  // The window's own tick brings the new count.
  EXPECT_TRUE(WaitUntil([&] { return cell(TfrmRooms::kRelayed) == "2.0 KB"; })) << cell(TfrmRooms::kRelayed).toStdString();

  // Closing hides the window; the menu shows the same one again.
  rooms->close();
  EXPECT_FALSE(rooms->isVisible());
  EXPECT_FALSE(rooms->Timer1->isActive());
  frame_->actRooms->trigger();
  EXPECT_EQ(frame_->RoomsWindow(), rooms);
  EXPECT_TRUE(rooms->isVisible());
  EXPECT_TRUE(rooms->Timer1->isActive());

  // The host leaves: its room goes, its viewers stay connected.
  host->Close();
  EXPECT_TRUE(WaitUntil([&] { return table->rowCount() == 0; }));
  frame_->StatusBar1->Timer->start();
  EXPECT_TRUE(WaitUntil([&] { return status->text().startsWith("접속 2 · 방 0 · "); })) << status->text().toStdString();
}

class AddressDisplayTest : public ServerWindowTest {
 protected:
  QString Press() {
    bool finished = false;
    QObject::connect(frame_->findChild<AddressDisplay*>(), &AddressDisplay::Finished, [&] { finished = true; });
    frame_->Button1Click();
    EXPECT_TRUE(WaitUntil([&] { return finished; }, 35s));
    return frame_->Panel1->lbl_server->text();
  }
};

TEST_F(AddressDisplayTest, AReachableServiceGivesTwoBlanksAfterTheColon) {
  test::HttpServer service(
      "<html><head><title>Current IP Check</title></head><body>Current IP Address: 203.0.113.7</body></html>\r\n");
  WriteSetting("PUBLIC_IP_URL", QString("http://127.0.0.1:%1/").arg(service.port()));
  Open();
  EXPECT_EQ(Press(), "공인아이피:  203.0.113.7, 내부아이피: " + GetLocalAddresses());
}

TEST_F(AddressDisplayTest, APageWithoutColonOrTagGivesAnEmptyAddress) {
  test::HttpServer service("no address here");
  WriteSetting("PUBLIC_IP_URL", QString("http://127.0.0.1:%1/").arg(service.port()));
  Open();
  EXPECT_EQ(Press(), "공인아이피: , 내부아이피: " + GetLocalAddresses());
}

TEST_F(AddressDisplayTest, AnUnreachableServiceRepeatsTheInternalPart) {
  WriteSetting("PUBLIC_IP_URL", QString("http://127.0.0.1:%1/").arg(test::FreePort()));
  Open();
  const QString internal = ", 내부아이피: " + GetLocalAddresses();
  EXPECT_EQ(Press(), internal);
  EXPECT_EQ(Press(), internal + internal);
}

TEST_F(AddressDisplayTest, FailedLookUpsNeverWidenTheFrameOrMoveTheButtons) {
  WriteSetting("PUBLIC_IP_URL", QString("http://127.0.0.1:%1/").arg(test::FreePort()));
  Open();
  frame_->resize(frame_->minimumSizeHint().width(), frame_->height());  // little room for the label
  QApplication::processEvents();
  const int minimum_width = frame_->minimumSizeHint().width();
  const int width = frame_->width();
  const QRect button1 = frame_->Panel1->Button1->geometry();
  const QRect button2 = frame_->Panel1->Button2->geometry();

  QString text;
  for (int press = 0; press < 4; ++press) text = Press();
  QApplication::processEvents();
  EXPECT_EQ(text, QString(", 내부아이피: " + GetLocalAddresses()).repeated(4));
  EXPECT_EQ(frame_->minimumSizeHint().width(), minimum_width);
  EXPECT_EQ(frame_->width(), width);
  EXPECT_EQ(frame_->Panel1->Button1->geometry(), button1);
  EXPECT_EQ(frame_->Panel1->Button2->geometry(), button2);
  EXPECT_EQ(frame_->Panel1->lbl_server->toolTip(), text);
}

TEST_F(ServerWindowTest, ThePlacementLeftIsTheOneRestoredInsideTheScreen) {
  Open();
  const QRect available = frame_->screen()->availableGeometry();
  const QRect left(available.left() + 20, available.top() + 10, 500, 400);
  frame_->setGeometry(left);
  frame_->close();  // saves the placement
  frame_.reset();
  Open();
  EXPECT_EQ(frame_->size(), left.size());
  // The position comes back up to the window frame's margin, which the
  // platform adds on restoring.
  EXPECT_LE((frame_->pos() - left.topLeft()).manhattanLength(), 40)
      << frame_->pos().x() << "," << frame_->pos().y();
  EXPECT_TRUE(available.contains(frame_->geometry()));
}

TEST(WindowPlacement, FitsIntoTheAvailableAreaShrinkingWhatIsTooLarge) {
  const struct {
    const char* name;
    QRect wanted, available, fitted;
  } cases[] = {
      {"fits as it is", {100, 50, 400, 300}, {0, 0, 1280, 800}, {100, 50, 400, 300}},
      {"off the right edge", {1000, 50, 400, 300}, {0, 0, 1280, 800}, {880, 50, 400, 300}},
      {"above and left", {-463, -280, 400, 300}, {0, 0, 1280, 800}, {0, 0, 400, 300}},
      // 1104 x 700 centred at scale 2 on a 1280 x 800 screen: 640 x 400 logical.
      {"larger than a scaled screen", {-232, -150, 1104, 700}, {0, 0, 640, 400}, {0, 0, 640, 400}},
      {"a panel at the top", {0, 0, 800, 600}, {0, 24, 1280, 776}, {0, 24, 800, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(FitInto(c.wanted, c.available), c.fitted) << c.name;
}

TEST(PublicAddressParsing, CutsAfterTheColonUpToTheTag) {
  const struct {
    const char* body;
    const char* address;
  } cases[] = {
      {"<body>Current IP Address: 1.2.3.4</body>", " 1.2.3.4"},
      {"<html>no colon here</html>", ""},          // the whole body before its first "<"
      {"text before <b>", "text before "},
      {"Address: 1.2.3.4", ""},                    // no "<": nothing
      {"a: b: c<", " b: c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePublicAddress(c.body), c.address) << c.body;
}

}  // namespace
}  // namespace tarn
