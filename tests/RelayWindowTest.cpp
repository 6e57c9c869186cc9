// Tarn_Relay's window as real widgets on the offscreen platform, with real
// sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <QTableWidget>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <QGuiApplication>
#include <QScreen>

#include <QMessageBox>
#include <QRegularExpression>
#include <QTcpServer>

#include "FileClient.h"
#include "FileProtocol.h"
#include "qt/FrameFit.h"
#include "qt/PortChange.h"
#include "qt/RelayStatusBar.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"
#include "QtTestSupport.h"
#include "TestClient.h"
#include "uTarn_Relay.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;

class RelayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ClearSettings(); }

  QStringList Lines() const { return test::ShownLogLines(*window_->Memo1); }
  bool WaitForLine(const QString& line) {
    return WaitUntil([&] { return Lines().contains(line); });
  }
  // WaitForLine for OpenFilePair.
  test::LoggedLine LoggedInWindow() {
    return [this](const std::string& line) { return WaitForLine(QString::fromStdString(line)); };
  }
  // Opens the window and waits for the first tick.
  void Open() {
    window_ = std::make_unique<TfrmRelay>();
    window_->show();
    ASSERT_TRUE(WaitUntil([&] { return !window_->Timer1->isActive(); })) << "the first tick never came";
  }
  // Answers Yes and enters `port` in the port change.
  void ChangePortTo(int port, QString* error = nullptr) {
    test::WhenDialogOpens<QMessageBox>([=](QMessageBox* box) {
      test::WhenDialogOpens<PortDialog>([=](PortDialog* input) {
        if (error) test::CloseNextMessageBox(error);
        input->edit_port->setValue(port);
        input->accept();
      });
      box->button(QMessageBox::Yes)->click();
    });
    window_->Button2Click();
  }

  // Destroyed with the fixture, after the clients and sockets local to a test body.
  std::unique_ptr<TfrmRelay> window_;
};

// True when nothing listens on `port` of this machine right now.
bool PortIsFree(int port) {
  // The probe gives the port back when it goes out of scope. The answer holds only for that
  // moment.
  QTcpServer probe;
  return probe.listen(QHostAddress::Any, static_cast<quint16>(port));
}

TEST_F(RelayWindowTest, CaptionPlaceAndControls) {
  window_ = std::make_unique<TfrmRelay>();
  window_->Timer1->stop();
  EXPECT_EQ(window_->windowTitle(), "파일 중계 서버");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "tarn-relay");
  // 720 by 500 at 192, 124, fitted into the screen with its frame (the
  // offscreen screen is small).
  const QRect available = window_->screen()->availableGeometry();
  const FrameFit fit = FitFrame(QRect(QPoint(192, 124), QSize(720, 500)), FrameMargins(window_.get()), available);
  EXPECT_EQ(window_->geometry(), fit.client);
  EXPECT_EQ(window_->isMaximized(), fit.maximised);
  EXPECT_TRUE(available.contains(window_->geometry().marginsAdded(FrameMargins(window_.get()))));
  EXPECT_EQ(window_->Panel1->CheckBox1->text(), "기타정보(&O)");
  EXPECT_EQ(window_->Panel1->Button2->text(), "서비스 포트변경(&P)");
  EXPECT_EQ(window_->Panel1->Button1->text(), "아이피정보확인(&I)");
  EXPECT_EQ(window_->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(window_->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(window_->Memo1->isReadOnly());
  EXPECT_TRUE(window_->Memo1->tabChangesFocus());
}

// A second instance (another process holds the placement) opens a title
// bar lower right of where the first stands, inside the screen.
TEST_F(RelayWindowTest, ASecondInstanceOpensOffsetFromTheFirst) {
  WriteSetting("FILE_PORT", QString::number(test::FreePort()));
  QLockFile first(QFileInfo(PlacementFile()).absolutePath() + "/frmRelay.lock");
  QDir().mkpath(QFileInfo(PlacementFile()).absolutePath());
  ASSERT_TRUE(first.tryLock(0));  // held as the first instance would
  // The placement's lock held as a running first instance holds it.
  EXPECT_TRUE(AnotherInstanceHolds("frmRelay"));
  first.unlock();
  QWidget probe;
  probe.setGeometry(100, 100, 300, 200);
  probe.show();
  const QRect before = probe.geometry();
  OffsetFromFirstInstance(&probe);
  EXPECT_GT(probe.geometry().x(), before.x());
  EXPECT_GT(probe.geometry().y(), before.y());
  EXPECT_TRUE(probe.screen()->availableGeometry().contains(probe.geometry()));
}

TEST_F(RelayWindowTest, TheFirstLineNamesThePortFromTheSetting) {
  // A missing value and one that is not a number both give 7779, while "8000" is used as stored.
  const struct {
    const char* stored;  // nullptr: no value
    int port;
  } cases[] = {{nullptr, 7779}, {"abc", 7779}, {"8000", 8000}};
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, so each case has to drop the value stored by the one
    // before.
    test::ClearSettings();
    if (c.stored) WriteSetting("FILE_PORT", c.stored);
    // Probed before the window opens, since afterwards the window's own server would hold the
    // port.
    const bool free = PortIsFree(c.port);
    QString error;
    if (!free) test::CloseNextMessageBox(&error);  // someone else has it: the start fails visibly
    Open();
    // Checked whether or not the port was free, because the line appears even when the start
    // fails.
    EXPECT_EQ(Lines().value(0), QString::number(c.port) + " 포트 서비스 시작") << c.port;
    EXPECT_EQ(window_->relay().FServer().IsActive(), free) << c.port;
    if (free) TestClient client(c.port);
    // Closes this case's window before the next one is built.
    window_.reset();
  }
}

TEST_F(RelayWindowTest, AnUntickedSwitchStillShowsTheServiceLinesAndKeepsTheOthersHidden) {
  WriteSetting("FILE_PORT", QString::number(test::FreePort()));
  window_ = std::make_unique<TfrmRelay>();
  window_->Panel1->CheckBox1->setChecked(false);
  window_->show();
  ASSERT_TRUE(WaitUntil([&] { return !window_->Timer1->isActive(); }));
  const int port = window_->relay().FServer().BindingPort();
  {
    FileClient a(port), b(port);
    a.SendJoin("3,1");
    b.SendJoin("3,0");
    WaitUntil([] { return false; }, 300ms);
  }
  WaitUntil([] { return false; }, 300ms);
  const int new_port = test::FreePort();
  ChangePortTo(new_port);
  EXPECT_EQ(Lines(), (QStringList{QString::number(port) + " 포트 서비스 시작", QString::number(port) + " 서비스 멈춤",
                                  QString::number(new_port) + " 서비스 포트 변경",
                                  QString::number(new_port) + " 서비스 시작"}));
  EXPECT_EQ(ReadSetting("FILE_PORT"), QString::number(new_port));
  // Ticked again: the connection lines kept meanwhile stand in their place.
  window_->Panel1->CheckBox1->setChecked(true);
  const QStringList shown = Lines();
  EXPECT_EQ(shown.count("127.0.0.1 접속 성공"), 2);
  EXPECT_EQ(shown.count("127.0.0.1 접속 종료"), 2);
  EXPECT_LT(shown.indexOf("127.0.0.1 접속 종료"), shown.indexOf(QString::number(port) + " 서비스 멈춤"));
  EXPECT_EQ(shown, window_->Memo1->Lines());
}

TEST_F(RelayWindowTest, APortInUseShowsTheErrorAndAPortChangeStartsTheServer) {
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
  WriteSetting("FILE_PORT", QString::number(squatter.serverPort()));
  QString error;
  test::CloseNextMessageBox(&error);
  Open();
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(window_->relay().FServer().IsActive());
  EXPECT_EQ(Lines(), (QStringList{QString::number(squatter.serverPort()) + " 포트 서비스 시작",
                                  QString("%1 포트 서비스 시작 실패: 포트 %1은(는) 다른 프로그램이 사용 중입니다")
                                      .arg(squatter.serverPort())}));
  EXPECT_TRUE(window_->StatusBar1->ShowsStopped());
  EXPECT_EQ(window_->StatusBar1->lbl_service->text(), "서비스 멈춤 (포트 사용 중)");

  const int port = test::FreePort();
  ChangePortTo(port);
  EXPECT_TRUE(window_->relay().FServer().IsActive());
  EXPECT_FALSE(window_->StatusBar1->ShowsStopped());
  EXPECT_EQ(window_->StatusBar1->lbl_service->text(), "서비스 중 :" + QString::number(port));
  TestClient client(port);
  EXPECT_TRUE(WaitForLine("127.0.0.1 접속 성공"));
}

TEST_F(RelayWindowTest, ClosingWithTwoPartiesLogsTheirLeaves) {
  WriteSetting("FILE_PORT", QString::number(test::FreePort()));
  Open();
  const int port = window_->relay().FServer().BindingPort();
  const auto [host, viewer] = test::OpenFilePair(port, 4, LoggedInWindow());

  test::AnswerMessageBox(QMessageBox::Yes);  // "접속 중인 세션 2개가 모두 끊깁니다."
  window_->close();
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return Lines().count("127.0.0.1 접속 종료") == 2; }));
  EXPECT_TRUE(WaitForLine("4 번방 원격 대기 종료"));
}

// "방 현황" in a window of its own: a row for each party, and 연결 끊기
// asking first and logging the operator's action whatever 기타정보 shows.
TEST_F(RelayWindowTest, TheRoomWindowShowsAPairAndEndsAPartyFromIt) {
  WriteSetting("FILE_PORT", QString::number(test::FreePort()));
  Open();
  const int port = window_->relay().FServer().BindingPort();
  const auto [host, viewer] = test::OpenFilePair(port, 4, LoggedInWindow());
  window_->actRooms->trigger();
  RoomView* view = window_->ShowRoomsWindow();
  ASSERT_NE(window_->RoomsWindow(), nullptr);
  EXPECT_TRUE(window_->RoomsWindow()->isVisible());
  EXPECT_EQ(window_->RoomsWindow()->windowTitle(), "방 현황");
  QTableWidget* table = view->ListRooms;
  const auto cell = [&](int row, RoomView::Column column) {
    return table->item(row, column) ? table->item(row, column)->text() : QString();
  };
  ASSERT_TRUE(WaitUntil([&] { return table->rowCount() == 2; }));
  const QString host_address = "127.0.0.1:" + QString::number(host->LocalPort());
  EXPECT_EQ(cell(0, RoomView::kRoom), "4");
  EXPECT_EQ(cell(0, RoomView::kRole), "호스트");
  EXPECT_EQ(cell(0, RoomView::kAddress), host_address);
  EXPECT_EQ(cell(1, RoomView::kRole), "뷰어");
  EXPECT_EQ(cell(1, RoomView::kAddress), "127.0.0.1:" + QString::number(viewer->LocalPort()));

  // A narrower window hides the least important columns first; room, role
  // and the whole address always show.
  const int address_needs = table->fontMetrics().horizontalAdvance(host_address);
  for (const int width : {1200, 560, 420, 120}) {
    window_->RoomsWindow()->resize(width, 260);
    ASSERT_TRUE(WaitUntil([&] { return view->width() == width; })) << width;
    int shown = 0;
    while (shown < RoomView::kColumns && !table->isColumnHidden(RoomView::kByPriority[shown])) ++shown;
    for (int rest = shown; rest < RoomView::kColumns; ++rest) {
      EXPECT_TRUE(table->isColumnHidden(RoomView::kByPriority[rest])) << width << " shows a column after a hidden one";
    }
    EXPECT_GE(shown, 3) << width;
    EXPECT_GE(table->columnWidth(RoomView::kAddress), address_needs) << width;
    int used = 0;
    for (int column = 0; column < RoomView::kColumns; ++column) used += table->isColumnHidden(column) ? 0 : table->columnWidth(column);
    if (width == 1200) EXPECT_EQ(shown, RoomView::kColumns);
    if (shown > 3) EXPECT_LE(used, table->viewport()->width()) << width << ": the columns shown fit";
    if (width == 120) EXPECT_EQ(shown, 3);
    if (width == 560) EXPECT_LT(shown, RoomView::kColumns);
  }
  window_->RoomsWindow()->resize(760, 260);

  window_->Panel1->CheckBox1->setChecked(false);
  QString question;
  test::AnswerMessageBox(QMessageBox::Yes, &question);
  EXPECT_TRUE(view->DisconnectRow(0));
  EXPECT_EQ(question, host_address + " (4 번방 호스트)의 연결을 끊으시겠습니까?");
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(WaitForLine(host_address + " 4 번방 호스트 연결 끊기(운영자)"));
  EXPECT_TRUE(WaitUntil([&] { return table->rowCount() == 0; }));
}

TEST_F(RelayWindowTest, TheStatusBarShowsAPairAndItsTraffic) {
  WriteSetting("FILE_PORT", QString::number(test::FreePort()));
  Open();
  QLabel* status = window_->StatusBar1->lbl_status;
  EXPECT_EQ(status->text(), "접속 0 · 방 0 · 수신 0 B/s · 송신 0 B/s");
  const int port = window_->relay().FServer().BindingPort();
  FileClient host(port, "127.0.0.1");
  host.SendJoin("4,1");
  ASSERT_TRUE(WaitForLine("4 번방 원격 대기 시작"));
  FileClient viewer(port, "127.0.0.2");
  viewer.SendJoin("4,0");
  ASSERT_TRUE(WaitForLine("4 번방 원격 제어 시작"));
  // The status bar's own tick brings the figures.
  EXPECT_TRUE(WaitUntil([&] { return status->text().startsWith("접속 2 · 방 1 · "); })) << status->text().toStdString();

  // A chunk from the host to the viewer between two refreshes (the timer
  // stopped, so no tick falls between them): traffic both ways.
  window_->StatusBar1->Timer->stop();
  window_->StatusBar1->Refresh();
  const std::uint64_t sent_before = window_->relay().FServer().Stats().bytes_sent;
  const std::string data(3000, 'c');
  const std::string chunk = Frame({file::CMD_RELAY_CHUNK_A, 1, 3000, 7, 9}, data);
  host.Send(chunk);
  EXPECT_EQ(viewer.Receive(chunk.size()), chunk);
  ASSERT_TRUE(WaitUntil([&] { return window_->relay().FServer().Stats().bytes_sent >= sent_before + chunk.size(); }));
  window_->StatusBar1->Refresh();
  const auto figures = QRegularExpression("^접속 2 · 방 1 · 수신 (.+) · 송신 (.+)$").match(status->text());
  ASSERT_TRUE(figures.hasMatch()) << status->text().toStdString();
  for (int side : {1, 2}) {
    EXPECT_NE(figures.captured(side), "0 B/s");
    EXPECT_TRUE(figures.captured(side).contains(QRegularExpression("^[0-9.]+ (B|KB|MB|GB)/s$"))) << side;
  }
  // The rates are over the last seconds: once nothing has moved for that
  // long, they are none.
  EXPECT_TRUE(WaitUntil([&] {
    window_->StatusBar1->Refresh();
    return status->text() == "접속 2 · 방 1 · 수신 0 B/s · 송신 0 B/s";
  })) << status->text().toStdString();
}

// The unit is chosen after rounding. 1048575 / 1024 is 1023.999, which would print as 1024.0 KB,
// so it becomes 1.0 MB. Likewise 1023.7 rounds to 1024 and becomes 1.0 KB/s, while 999.6 rounds to
// 1000 and stays in bytes.
TEST(ByteFormat, CountsAndRatesForPeople) {
  EXPECT_EQ(FormatByteCount(0), "0 B");
  EXPECT_EQ(FormatByteCount(1023), "1023 B");
  EXPECT_EQ(FormatByteCount(1024), "1.0 KB");
  EXPECT_EQ(FormatByteCount(1536), "1.5 KB");
  EXPECT_EQ(FormatByteCount(1258291), "1.2 MB");
  EXPECT_EQ(FormatByteCount((1ull << 20) - 1), "1.0 MB");  // never "1024.0 KB"
  EXPECT_EQ(FormatByteCount(5ull << 30), "5.0 GB");
  EXPECT_EQ(FormatByteRate(0), "0 B/s");
  EXPECT_EQ(FormatByteRate(999.6), "1000 B/s");
  EXPECT_EQ(FormatByteRate(1023.7), "1.0 KB/s");
  EXPECT_EQ(FormatByteRate(2.4 * 1024 * 1024), "2.4 MB/s");
}

}  // namespace
}  // namespace tarn
