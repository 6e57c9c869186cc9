// Tarn_Server's main window and log window, as real widgets on the
// offscreen platform, with real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <QScreen>

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QSet>
#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <QDir>
#include <unistd.h>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include "ControlClient.h"
#include "ControlProtocol.h"
#include "qt/FrameFit.h"
#include "qt/PortChange.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"
#include "QtTestSupport.h"
#include "uConfig.h"
#include "uServer.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;

class ServerWindowTest : public ::testing::Test {
 protected:
  // The old settings go first so nothing from an earlier test is read. The port is stored before
  // any window exists because the first tick starts the server on the stored value; a test that
  // wants another port overwrites it before Open.
  void SetUp() override {
    test::ClearSettings();
    port_ = test::FreePort();
    WriteSetting("SERVER_PORT", QString::number(port_));
  }

  // The program's start: main window, then the log window.
  void Open() {
    // Open leaves the server stopped: the start belongs to Timer1's first tick, which needs a
    // running event loop. The log window is both added as a child and set as the target for log
    // lines.
    frame_ = std::make_unique<TFrmTarnServer>();
    frame_->show();
    log_window_ = new TfrmLog;
    frame_->AddChild(log_window_);
    frame_->SetLogWindow(log_window_);
  }

  QStringList LogLines() const {
    return ShownLogLines(*log_window_->Memo1);
  }
  bool WaitForLine(const QString& line) {
    return WaitUntil([&] { return LogLines().contains(line); });
  }
  // Runs the first tick and waits until the server listens.
  void StartServer() {
    ASSERT_TRUE(WaitUntil([&] { return !frame_->Timer1->isActive(); })) << "the first tick never came";
    ASSERT_TRUE(frame_->relay().FServer().IsActive());
  }
  // A greeted client from `source`.
  std::unique_ptr<ControlClient> Connect(int port, const std::string& source = "127.0.0.1") {
    return std::make_unique<ControlClient>(port, source);
  }

  int port_ = 0;
  // Held by pointer so that a test can destroy the whole window in the middle with reset() and, if
  // it likes, call Open again on the same settings.
  std::unique_ptr<TFrmTarnServer> frame_;
  // Handed to the frame with AddChild and not deleted by the fixture. It is good for reading after
  // frame_->close(), but not after frame_.reset().
  TfrmLog* log_window_ = nullptr;
};

TEST_F(ServerWindowTest, CaptionsAndTheTopStrip) {
  Open();
  EXPECT_EQ(frame_->windowTitle(), "원격서버");
  // 1104 by 700, centred, fitted into the screen with its frame, or
  // maximised where it does not fit (the offscreen screen is small).
  const QRect available = frame_->screen()->availableGeometry();
  const QSize framed = QSize(1104, 700).grownBy(FrameMargins(frame_.get()));
  const bool fits = framed.width() <= available.width() && framed.height() <= available.height();
  EXPECT_EQ(frame_->isMaximized(), !fits);
  if (fits) {
    EXPECT_EQ(frame_->size(), QSize(1104, 700));
  }
  EXPECT_TRUE(available.contains(frame_->geometry()));
  EXPECT_EQ(log_window_->windowTitle(), "로그 확인");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "tarn-server");
  EXPECT_EQ(log_window_->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_TRUE(log_window_->Memo1->isReadOnly());
  EXPECT_EQ(log_window_->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

  TopStrip* strip = frame_->Panel1;
  EXPECT_EQ(strip->CheckBox1->text(), "기타정보(&O)");
  EXPECT_TRUE(strip->CheckBox1->isChecked());
  EXPECT_TRUE(strip->lbl_server->text().isEmpty());
  EXPECT_EQ(strip->Button2->text(), "서비스 포트변경(&P)");
  EXPECT_EQ(strip->Button1->text(), "아이피정보확인(&I)");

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
  // Compares the whole log, so the start must write exactly this line. It is read before a client
  // connects, because a connection adds a line of its own.
  EXPECT_EQ(LogLines(), QStringList{QString::number(port_) + " 포트 서비스 시작"});
  EXPECT_EQ(frame_->StatusBar1->lbl_service->text(), "서비스 중 :" + QString::number(port_));
  auto client = Connect(port_);
  EXPECT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
}

TEST_F(ServerWindowTest, TheFirstTickMinimisesTheAdministrationWindow) {
  // The process id in the folder name keeps test processes that run at the same time from sharing
  // one database file.
  const std::string folder = QDir::tempPath().toStdString() + "/tarn-config-" + std::to_string(::getpid());
  QDir().mkpath(QString::fromStdString(folder));
  Open();
  auto* config = new TfrmConfig(QString::fromStdString(folder + "/Remote.db"));
  frame_->AddChild(config);
  // The frame gets the window, to minimise it on the first tick, and separately a pointer to the
  // store inside that window, for login checks. The store is a part of the window, so the window
  // has to live as long as the server may check logins.
  frame_->SetConfigWindow(config);
  frame_->SetUserStore(&config->store());
  // Checked before the tick too, so that the minimising seen after StartServer can only come from
  // the start.
  EXPECT_FALSE(config->isMinimized());
  StartServer();
  EXPECT_TRUE(config->isMinimized());
  EXPECT_TRUE(config->store().IsOpen());

  // Login checks reach the administration window's store.
  config->store().AddUser({.user_id = "kim", .allow_use = "1", .untildate = "29991231"}, "pw");
  auto client = Connect(port_);
  EXPECT_EQ(client->Login("kim,pw"), "kim,TRUE");
  // The frame is destroyed before the folder is removed, so the database file is not taken away
  // under a running server.
  frame_.reset();
  QDir(QString::fromStdString(folder)).removeRecursively();
}

TEST_F(ServerWindowTest, ClosingTheLogWindowMinimisesIt) {
  Open();
  log_window_->close();
  EXPECT_TRUE(log_window_->isMinimized());
  // Closing must leave the log window in the MDI area. The line added next shows that its memo
  // still receives text while it is minimised.
  EXPECT_FALSE(frame_->mdiArea->subWindowList().isEmpty());
  frame_->AddLogLine("still logging");
  EXPECT_TRUE(LogLines().contains("still logging"));
}

TEST_F(ServerWindowTest, AnUntickedSwitchHidesLinesAndTickingShowsThemAgain) {
  Open();
  frame_->Panel1->CheckBox1->setChecked(false);
  StartServer();
  auto client = Connect(port_);
  client->Close();
  ASSERT_TRUE(WaitUntil([&] { return log_window_->Memo1->Lines().contains("127.0.0.1 접속 종료"); }));
  EXPECT_TRUE(LogLines().isEmpty());  // kept, not shown
  frame_->Panel1->CheckBox1->setChecked(true);
  EXPECT_EQ(LogLines(), (QStringList{QString::number(port_) + " 포트 서비스 시작", "127.0.0.1 접속 성공",
                                     "127.0.0.1 접속 종료"}));
  auto later = Connect(port_);
  EXPECT_TRUE(WaitUntil([&] { return LogLines().count("127.0.0.1 접속 성공") == 2; }));
}

TEST_F(ServerWindowTest, PortChangeAnsweredYesMovesTheServer) {
  Open();
  StartServer();
  // Peers of two rooms: their leave lines come from their own threads while
  // the UI thread is busy stopping the server.
  std::vector<std::unique_ptr<ControlClient>> peers;
  for (const char* room : {"3", "4"}) {
    for (const char* role : {"1", "0"}) {
      const std::string join = std::string(room) + "," + role;
      peers.push_back(Connect(port_));
      peers.back()->SendJoin(join);
      ASSERT_TRUE(WaitForLine(QString(room) + (*role == '1' ? " 번방 원격 대기 시작" : " 번방 원격 제어 시작(1)")));
    }
  }
  log_window_->Memo1->clear();

  const int new_port = test::FreePort();
  QString question;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    question = box->text();
    EXPECT_EQ(box->windowTitle(), "확인창");
    test::WhenDialogOpens<PortDialog>([&](PortDialog* input) {
      EXPECT_EQ(input->windowTitle(), "변경할 포트를 입력하세요(" + QString::number(port_) + ")");
      EXPECT_EQ(input->edit_port->value(), port_);
      input->edit_port->setValue(new_port);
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
  // Silent for 100 ms means that the server neither sent anything nor closed the connection, so
  // answering No did not restart it behind the scenes.
  EXPECT_TRUE(client->Silent(100ms));  // still connected
  EXPECT_EQ(frame_->relay().FServer().BindingPort(), port_);
}

TEST_F(ServerWindowTest, PortChangeCancelledChangesNothingAndDropsNobody) {
  Open();
  StartServer();
  auto client = Connect(port_);
  ASSERT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
  const QByteArray settings = test::SettingsFileBytes();
  log_window_->Memo1->clear();
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<PortDialog>([](PortDialog* input) {
      input->edit_port->setValue(9999);  // typed, then cancelled
      input->reject();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_TRUE(client->Silent(100ms));  // still connected
  EXPECT_EQ(test::SettingsFileBytes(), settings);
  EXPECT_TRUE(LogLines().isEmpty());
  EXPECT_EQ(frame_->relay().FServer().BindingPort(), port_);
  EXPECT_EQ(frame_->StatusBar1->lbl_service->text(), "서비스 중 :" + QString::number(port_));
}

// The port is bound before the old one is let go: a taken port leaves every
// session, the settings file and the service as they were, and says so.
TEST_F(ServerWindowTest, PortChangeToAPortInUseDropsNoClientAndLeavesTheSettingsFileUnchanged) {
  Open();
  StartServer();
  const test::ControlRoom room = OpenRoom(port_, 7, "127.0.0.1", {"127.0.0.2"});
  ASSERT_TRUE(WaitForLine("7 번방 원격 제어 시작(1)"));
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
  const int taken = squatter.serverPort();
  const QByteArray settings = test::SettingsFileBytes();
  log_window_->Memo1->clear();
  QString message;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<PortDialog>([&](PortDialog* input) {
      test::CloseNextMessageBox(&message);
      input->edit_port->setValue(taken);
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_EQ(message, QString("입력하신 포트가 정상적이지 않습니다.\r\n포트 %1은(는) 다른 프로그램이 사용 중입니다\r\n"
                             "서비스는 포트 %2에서 계속됩니다.")
                         .arg(taken)
                         .arg(port_));
  EXPECT_TRUE(frame_->relay().FServer().IsActive());
  EXPECT_EQ(frame_->StatusBar1->lbl_service->text(), "서비스 중 :" + QString::number(port_));
  EXPECT_EQ(test::SettingsFileBytes(), settings);
  EXPECT_EQ(LogLines(), QStringList{QString("%1 서비스 포트 변경 실패: 포트 %1은(는) 다른 프로그램이 사용 중입니다 "
                                            "(%2 포트 서비스 계속)")
                                        .arg(taken)
                                        .arg(port_)});
  // The room still works both ways, and the old port takes new clients.
  room.viewers[0]->Send(Frame({control::CMD_CONTROL_EVENT_FIRST, 10, 20, 30}));
  EXPECT_EQ(room.host->ReceiveInts(4), (Ints{control::CMD_CONTROL_EVENT_FIRST, 10, 20, 30}));
  EXPECT_TRUE(room.viewers[0]->Silent(100ms));
  auto later = Connect(port_);
  EXPECT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
}

TEST_F(ServerWindowTest, AStartOnAPortInUseShowsTheErrorAndAPortChangeRecovers) {
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
  WriteSetting("SERVER_PORT", QString::number(squatter.serverPort()));
  QString error;
  test::CloseNextMessageBox(&error);
  Open();
  ASSERT_TRUE(WaitUntil([&] { return !error.isEmpty(); }));
  EXPECT_FALSE(frame_->relay().FServer().IsActive());
  // The start line of the sequence, then that the service did not start.
  EXPECT_EQ(LogLines(), (QStringList{QString::number(squatter.serverPort()) + " 포트 서비스 시작",
                                     QString("%1 포트 서비스 시작 실패: 포트 %1은(는) 다른 프로그램이 사용 중입니다")
                                         .arg(squatter.serverPort())}));
  EXPECT_EQ(frame_->StatusBar1->lbl_service->text(), "서비스 멈춤 (포트 사용 중)");

  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<PortDialog>([&](PortDialog* input) {
      input->edit_port->setValue(port_);
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  EXPECT_TRUE(frame_->relay().FServer().IsActive());
  EXPECT_FALSE(frame_->StatusBar1->ShowsStopped());
  EXPECT_EQ(frame_->StatusBar1->lbl_service->text(), "서비스 중 :" + QString::number(port_));
  auto client = Connect(port_);
}

TEST_F(ServerWindowTest, ClosingTheWindowWithPeersLogsNoDisconnect) {
  Open();
  StartServer();
  auto host = Connect(port_);
  host->SendJoin("5,1");
  ASSERT_TRUE(WaitForLine("5 번방 원격 대기 시작"));
  auto viewer = Connect(port_);
  viewer->SendJoin("5,0");
  ASSERT_TRUE(WaitForLine("5 번방 원격 제어 시작(1)"));
  // Asked first, 아니요 the default: answered so, nothing closes.
  QString question;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    question = box->text();
    default_button = box->standardButton(box->defaultButton());
    box->button(QMessageBox::No)->click();
  });
  EXPECT_FALSE(frame_->close());
  EXPECT_EQ(question, "접속 중인 세션 2개가 모두 끊깁니다.\r\n프로그램을 종료하시겠습니까?");
  EXPECT_EQ(default_button, QMessageBox::No);
  EXPECT_TRUE(frame_->isVisible());
  EXPECT_EQ(frame_->relay().FServer().Connections(), 2u);
  test::AnswerMessageBox(QMessageBox::Yes);
  EXPECT_TRUE(frame_->close());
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

  const test::ControlRoom room = OpenRoom(port_, 8, "127.0.0.1", {"127.0.0.2", "127.0.0.3"});
  ControlClient& host = *room.host;
  ControlClient& first = *room.viewers[0];
  ControlClient& second = *room.viewers[1];
  for (const char* line : {"8 번방 원격 대기 시작", "8 번방 원격 제어 시작(1)", "8 번방 원격 제어 시작(2)"}) {
    ASSERT_TRUE(WaitForLine(line)) << line;
  }
  // The status bar's own tick brings the figures.
  EXPECT_TRUE(WaitUntil([&] { return status->text().startsWith("접속 3 · 방 1 · "); })) << status->text().toStdString();

  frame_->actRooms->trigger();
  TfrmRooms* rooms = frame_->RoomsWindow();
  ASSERT_NE(rooms, nullptr);
  EXPECT_EQ(rooms->windowTitle(), "방 현황");
  EXPECT_TRUE(rooms->isVisible());
  EXPECT_EQ(frame_->mdiArea->activeSubWindow(), rooms);
  QTableWidget* table = rooms->ListRooms;
  const auto cell_at = [&](int row, TfrmRooms::Column column) {
    return table->item(row, column) ? table->item(row, column)->text() : QString();
  };
  const auto cell = [&](TfrmRooms::Column column) { return cell_at(0, column); };
  // One row a member, the host first, each with its own port.
  ASSERT_EQ(table->rowCount(), 3);
  const struct {
    const char* role;
    ControlClient* client;
    const char* address;
  } members[] = {{"호스트", &host, "127.0.0.1"}, {"뷰어", &first, "127.0.0.2"}, {"뷰어", &second, "127.0.0.3"}};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(cell_at(row, TfrmRooms::kRoom), "8") << row;
    EXPECT_EQ(cell_at(row, TfrmRooms::kRole), members[row].role) << row;
    EXPECT_EQ(cell_at(row, TfrmRooms::kAddress),
              QString(members[row].address) + ":" + QString::number(members[row].client->LocalPort()))
        << row;
    EXPECT_EQ(cell_at(row, TfrmRooms::kState), "") << row;
  }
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
  host.Send(screen);
  EXPECT_EQ(first.Receive(screen.size()), screen);
  EXPECT_EQ(second.Receive(screen.size()), screen);
  ASSERT_TRUE(WaitUntil([&] { return frame_->relay().FServer().Stats().bytes_sent >= sent_before + 2 * screen.size(); }));
  frame_->StatusBar1->Refresh();
  const auto figures = QRegularExpression("^접속 3 · 방 1 · 수신 (.+) · 송신 (.+)$").match(status->text());
  ASSERT_TRUE(figures.hasMatch()) << status->text().toStdString();
  EXPECT_NE(figures.captured(1), "0 B/s");
  EXPECT_NE(figures.captured(2), "0 B/s");
  EXPECT_TRUE(figures.captured(2).contains(QRegularExpression("^[0-9.]+ (B|KB|MB|GB)/s$"))) << status->text().toStdString();
  // The window, redrawn with that refresh, shows the readings the status
  // bar summed: the host's rate is what it sent up, the status bar's 수신
  // (the one host's), and the viewers' rates, what they took down, add up
  // to its 송신.
  EXPECT_EQ(cell_at(0, TfrmRooms::kRate), figures.captured(1));
  EXPECT_NE(cell_at(1, TfrmRooms::kRate), "0 B/s");
  double viewers_down = 0;
  for (const RoomStatus& in_use : frame_->relay().RoomsInUse()) {
    for (const MemberStatus& member : in_use.members) {
      if (const auto peer = member.peer.lock(); peer && !member.host) viewers_down += frame_->Rates().Rate(peer);
    }
  }
  EXPECT_EQ(FormatByteRate(viewers_down), figures.captured(2));
  frame_->StatusBar1->Timer->start();
  // The status bar's tick brings the window the new count.
  EXPECT_TRUE(WaitUntil([&] { return cell(TfrmRooms::kRelayed) == "2.0 KB"; })) << cell(TfrmRooms::kRelayed).toStdString();

  // The selection follows its member when a row above it leaves, and leaves
  // with it; the columns keep their widths.
  QList<int> widths;
  for (int column = 0; column < TfrmRooms::kColumns; ++column) widths << table->columnWidth(column);
  table->selectRow(2);
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return table->rowCount() == 2; }));
  ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(cell_at(table->selectionModel()->selectedRows().first().row(), TfrmRooms::kAddress),
            "127.0.0.3:" + QString::number(second.LocalPort()));
  second.Close();
  ASSERT_TRUE(WaitUntil([&] { return table->rowCount() == 1; }));
  EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty()) << "no other member takes the selection";
  for (int column = 0; column < TfrmRooms::kColumns; ++column) EXPECT_EQ(table->columnWidth(column), widths[column]) << column;

  // Closing hides the window; the menu shows the same one again.
  rooms->close();
  EXPECT_FALSE(rooms->isVisible());
  frame_->actRooms->trigger();
  EXPECT_EQ(frame_->RoomsWindow(), rooms);
  EXPECT_TRUE(rooms->isVisible());

  // The host leaves: its room goes.
  host.Close();
  EXPECT_TRUE(WaitUntil([&] { return table->rowCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return status->text().startsWith("접속 0 · 방 0 · "); })) << status->text().toStdString();
}

TEST_F(ServerWindowTest, TheWindowMenuArrangesAndListsTheChildrenAndMinimisedOnesNeverOverlap) {
  // As the program starts: the administration window minimised by the
  // first tick, before the frame has its final size; the log closed later.
  frame_ = std::make_unique<TFrmTarnServer>();
  frame_->Timer1->stop();
  log_window_ = new TfrmLog;
  frame_->AddChild(log_window_);
  frame_->SetLogWindow(log_window_);
  auto* settings = new QMdiSubWindow;
  settings->setWindowTitle("설정");
  settings->setWidget(new QLabel("설정"));
  settings->resize(400, 300);
  frame_->AddChild(settings);
  settings->showMinimized();
  frame_->show();
  frame_->resize(frame_->width() - 50, frame_->height() - 40);
  QApplication::processEvents();
  TfrmRooms* rooms = frame_->ShowRoomsWindow();
  EXPECT_EQ(frame_->mnuWindow->title(), "창(&W)");

  frame_->UpdateWindowMenu();
  QStringList texts;
  for (QAction* action : frame_->mnuWindow->actions()) texts << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(texts, (QStringList{"계단식 배열(&C)", "바둑판식 배열(&T)", "-", "로그 확인", "설정", "방 현황"}));
  EXPECT_TRUE(frame_->mnuWindow->actions().last()->isChecked()) << "the active child is checked";

  // Minimised children lie side by side inside the area, whatever minimised them.
  log_window_->close();
  rooms->showMinimized();
  const QList<QMdiSubWindow*> children{log_window_, settings, rooms};
  const QRect area = frame_->mdiArea->viewport()->rect();
  const auto apart = [&] {
    for (int i = 0; i < children.size(); ++i) {
      if (!children[i]->isMinimized() || !area.contains(children[i]->geometry())) return false;
      for (int j = i + 1; j < children.size(); ++j) {
        if (children[i]->geometry().intersects(children[j]->geometry())) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(apart)) << "minimised children overlap or lie outside the area";

  // The list brings a minimised child forward.
  frame_->UpdateWindowMenu();
  frame_->mnuWindow->actions()[3]->trigger();
  EXPECT_FALSE(log_window_->isMinimized());
  EXPECT_EQ(frame_->mdiArea->activeSubWindow(), log_window_);

  // 바둑판식 배열: the children shown side by side, none over another;
  // 계단식 배열: each lower right of the one before.
  for (QMdiSubWindow* child : children) child->showNormal();
  frame_->actTile->trigger();
  for (int i = 0; i < children.size(); ++i) {
    for (int j = i + 1; j < children.size(); ++j) {
      EXPECT_FALSE(children[i]->geometry().intersects(children[j]->geometry())) << i << " " << j;
    }
  }
  frame_->actCascade->trigger();
  QSet<QPoint> corners;
  for (QMdiSubWindow* child : children) {
    corners.insert(child->pos());
    // Each one usable: three quarters of the area at least, inside it.
    EXPECT_GE(child->width(), area.width() * 3 / 4) << child->windowTitle().toStdString();
    EXPECT_GE(child->height(), area.height() * 3 / 4) << child->windowTitle().toStdString();
    EXPECT_TRUE(area.contains(child->geometry())) << child->windowTitle().toStdString();
  }
  EXPECT_EQ(corners.size(), children.size());
  EXPECT_EQ(frame_->mdiArea->activeSubWindow(), frame_->mdiArea->subWindowList(QMdiArea::StackingOrder).last());
}

TEST_F(ServerWindowTest, TheRoomWindowMarksAViewerThatTakesNothingAndEndsItFromItsMenu) {
  Open();
  StartServer();
  const test::ControlRoom room = OpenRoom(port_, 6, "127.0.0.1", {"127.0.0.2", "127.0.0.3"});
  ControlClient& host = *room.host;
  ControlClient& reader = *room.viewers[0];
  ControlClient& stalled = *room.viewers[1];
  const int small = 4096;
  ASSERT_EQ(::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  for (const char* line : {"6 번방 원격 대기 시작", "6 번방 원격 제어 시작(1)", "6 번방 원격 제어 시작(2)"}) {
    ASSERT_TRUE(WaitForLine(line)) << line;
  }

  TfrmRooms* rooms = frame_->ShowRoomsWindow();
  frame_->StatusBar1->Timer->stop();  // sampled and refreshed by hand below
  QTableWidget* table = rooms->ListRooms;
  const auto cell = [&](int row, TfrmRooms::Column column) {
    return table->item(row, column) ? table->item(row, column)->text() : QString();
  };
  ASSERT_EQ(table->rowCount(), 3);
  ASSERT_EQ(cell(2, TfrmRooms::kAddress), "127.0.0.3:" + QString::number(stalled.LocalPort()));

  // The host sends screen frames without end; one viewer takes them, the
  // other takes nothing. Neither side ever waits.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string screen = Frame({control::CMD_HOST_BROADCAST_A, 1, 65536}, std::string(65536, 's'));
    std::size_t offset = 0;
    while (!stop) {
      const ssize_t n = ::send(host.fd(), screen.data() + offset, screen.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) offset = (offset + static_cast<std::size_t>(n)) % screen.size();
      if (n <= 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread drain([&] {
    std::vector<char> buffer(65536);
    while (!stop) {
      if (::recv(reader.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(1ms);
    }
  });
  const auto stop_traffic = [&] {
    stop = true;
    sender.join();
    drain.join();
  };

  const bool marked = WaitUntil(
      [&] {
        frame_->StatusBar1->Refresh();  // samples the rates the window shows
        rooms->Refresh();
        return cell(2, TfrmRooms::kState).startsWith("막힘");
      },
      30s);
  EXPECT_TRUE(marked) << "the viewer that reads nothing was never marked";
  // Beside the mark, what waits in its queue and for how long.
  EXPECT_TRUE(cell(2, TfrmRooms::kState).contains(QRegularExpression("^막힘 · 대기 [0-9.]+ (B|KB|MB|GB), [0-9]+초$")))
      << cell(2, TfrmRooms::kState).toStdString();
  EXPECT_EQ(cell(1, TfrmRooms::kState), "") << "the viewer that reads is not marked";
  EXPECT_EQ(cell(0, TfrmRooms::kState), "");
  EXPECT_NE(cell(1, TfrmRooms::kRate), "0 B/s") << "the reading viewer took frames within the rate's span";
  EXPECT_TRUE(cell(1, TfrmRooms::kRate).contains(QRegularExpression("^[0-9.]+ (B|KB|MB|GB)/s$")));
  EXPECT_NE(table->item(2, TfrmRooms::kRoom)->background(), table->item(1, TfrmRooms::kRoom)->background());

  // "연결 끊기" from the marked row's context menu ends it; its own thread
  // logs the end as any other.
  if (marked) {
    QString action_text;
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      timer->stop();
      timer->deleteLater();
      QAction* action = menu->actions().value(0);
      if (action) {
        action_text = action->text();
        action->trigger();
      }
      menu->close();
    });
    timer->start();
    QString question;
    test::AnswerMessageBox(QMessageBox::Yes, &question);
    const QRect row_rect = table->visualRect(table->model()->index(2, TfrmRooms::kAddress));
    emit table->customContextMenuRequested(row_rect.center());
    EXPECT_EQ(action_text, "연결 끊기");
    const QString member = "127.0.0.3:" + QString::number(stalled.LocalPort());
    EXPECT_EQ(question, member + " (6 번방 뷰어)의 연결을 끊으시겠습니까?");
    // The log names the operator's action, then the end, which says whose
    // it was: no plain close line for it.
    EXPECT_TRUE(WaitForLine(member + " 6 번방 뷰어 연결 끊기(운영자)"));
    // Its thread ends at once (the bytes still queued for it drain slowly
    // through its small window, so the client's side is not waited for).
    EXPECT_TRUE(WaitForLine("127.0.0.3 접속 종료(운영자)"));
    EXPECT_FALSE(LogLines().contains("127.0.0.3 접속 종료"));
    EXPECT_TRUE(WaitUntil([&] {
      rooms->Refresh();
      return table->rowCount() == 2;
    }));
    EXPECT_FALSE(rooms->DisconnectRow(5));
    // Answered 아니요 (the default), nobody is ended.
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
      default_button = box->standardButton(box->defaultButton());
      box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(rooms->DisconnectRow(1));
    EXPECT_EQ(default_button, QMessageBox::No);
    EXPECT_TRUE(WaitUntil([&] {
      rooms->Refresh();
      return table->rowCount() == 2;
    }));
  }
  stop_traffic();
}

class AddressDisplayTest : public ServerWindowTest {
 protected:
  // Presses the button, runs the event loop until the look-up reports its end, and returns the
  // label's text. The label is not cleared here, so a second press shows what the first one left
  // behind.
  QString Press() {
    bool finished = false;
    QObject::connect(frame_->findChild<AddressDisplay*>(), &AddressDisplay::Finished, [&] { finished = true; });
    frame_->Button1Click();
    EXPECT_TRUE(WaitUntil([&] { return finished; }, 35s));
    return frame_->Panel1->lbl_server->text();
  }
};

// One blank belongs to the label's own text, the other to the page: the address is cut directly
// behind "Address:", so it begins with the blank that follows the colon.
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

TEST_F(AddressDisplayTest, AnUnreachableServiceIsSaidAndNothingRepeats) {
  WriteSetting("PUBLIC_IP_URL", QString("http://127.0.0.1:%1/").arg(test::FreePort()));
  Open();
  const QString text = "공인아이피: 확인 실패, 내부아이피: " + GetLocalAddresses();
  EXPECT_EQ(Press(), text);
  EXPECT_EQ(Press(), text);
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
  EXPECT_EQ(text, "공인아이피: 확인 실패, 내부아이피: " + GetLocalAddresses());
  EXPECT_EQ(frame_->minimumSizeHint().width(), minimum_width);
  EXPECT_EQ(frame_->width(), width);
  EXPECT_EQ(frame_->Panel1->Button1->geometry(), button1);
  EXPECT_EQ(frame_->Panel1->Button2->geometry(), button2);
  EXPECT_EQ(frame_->Panel1->lbl_server->toolTip(), text);
}

TEST_F(ServerWindowTest, ThePlacementLeftIsTheOneRestoredInsideTheScreen) {
  Open();
  const QRect available = frame_->screen()->availableGeometry();
  // Small and off centre, so it differs from the default placement. On an area that starts at 0,0
  // it is the rectangle from 20,10 with 500 x 400.
  const QRect left(available.left() + 20, available.top() + 10, 500, 400);
  frame_->setGeometry(left);
  frame_->close();  // saves the placement
  // The next Open builds a new frame, which can know the old placement only from the settings.
  // SetUp does not run again in between, so they are still there.
  frame_.reset();
  Open();
  EXPECT_EQ(frame_->size(), left.size());
  // The position comes back up to the window frame's margin, which the
  // platform adds on restoring.
  EXPECT_LE((frame_->pos() - left.topLeft()).manhattanLength(), 40)
      << frame_->pos().x() << "," << frame_->pos().y();
  EXPECT_TRUE(available.contains(frame_->geometry()));
}

// Each desktop entry starts the program with windows that the package
// tarn-desktop installs (NAME_Window) and names its window class: the
// program's name, which its windows carry under either file name, as the
// class of WM_CLASS is the application's name; so a desktop groups the
// running window under its entry.
TEST(DesktopEntries, NameTheProgramsWindowClass) {
  for (const char* entry : {"tarn-server", "tarn-relay"}) {
    QFile file(QStringLiteral(TARN_SOURCE_DIR "/packaging/") + entry + ".desktop");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry;
    const QString text = QString::fromUtf8(file.readAll());
    const auto exec = QRegularExpression("^Exec=(\\S+)$", QRegularExpression::MultilineOption).match(text);
    const auto wm_class = QRegularExpression("^StartupWMClass=(.+)$", QRegularExpression::MultilineOption).match(text);
    ASSERT_TRUE(exec.hasMatch()) << entry;
    ASSERT_TRUE(wm_class.hasMatch()) << entry;
    EXPECT_EQ(exec.captured(1), wm_class.captured(1) + "_Window") << entry;
  }
}

// A rectangle is moved only as far as needed: x = 1000 with a width of 400 passes 1280, so it
// comes back to 1280 - 400 = 880. The size changes only when it exceeds the area, as with 1104 x
// 700 on 640 x 400.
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

// The cut starts behind the first colon, or at the beginning if there is none, and ends before the
// next "<". So "a: b: c<" gives " b: c" with the second colon kept, and a text without "<" gives
// nothing.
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

// Tab walks every control of the strip and of the active child, in order,
// and comes back round; Shift+Tab walks the same way back.
TEST_F(ServerWindowTest, TabWalksEveryControlOfTheStripAndTheActiveChild) {
  Open();
  frame_->Timer1->stop();
  TfrmRooms* rooms = frame_->ShowRoomsWindow();
  QApplication::setActiveWindow(frame_.get());
  frame_->Panel1->CheckBox1->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == frame_->Panel1->CheckBox1; }));
  const auto walk = [&](Qt::KeyboardModifiers modifiers) {
    QList<QWidget*> seen{QApplication::focusWidget()};
    for (int step = 0; step < 20; ++step) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
      if (QApplication::focusWidget() == seen.first()) return seen;
      seen << QApplication::focusWidget();
    }
    return seen << nullptr;  // never came back round
  };
  const QList<QWidget*> order{frame_->Panel1->CheckBox1, frame_->Panel1->Button2, frame_->Panel1->Button1,
                              log_window_->Memo1, rooms->ListRooms};
  EXPECT_EQ(walk(Qt::NoModifier), order);
  EXPECT_EQ(walk(Qt::ShiftModifier), (QList<QWidget*>{order[0], order[4], order[3], order[2], order[1]}));
}

}  // namespace
}  // namespace tarn
