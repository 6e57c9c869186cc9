// Operator actions taken in Tarn_Server's windows (the administration
// window's user changes, 연결 끊기 in 방 현황, the port change), read back
// from the real audit trail (SQLite) the relay writes. Real widgets on the
// offscreen platform, real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "QtTestSupport.h"
#include "audit/AuditEvent.h"
#include "audit/AuditStore.h"
#include "qt/PortChange.h"
#include "qt/Settings.h"
#include "uAudit.h"
#include "uConfig.h"
#include "uServer.h"

namespace tarn {
namespace {

class WindowAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearSettings();
    folder_ = test::MakeTempFolder();
    port_ = test::FreePort();
    WriteSetting("SERVER_PORT", QString::number(port_));
    WriteSetting("AUDIT_DATABASE", QString::fromStdString(folder_ + "/Audit.db"));
    frame_ = std::make_unique<TFrmTarnServer>();
    frame_->show();
    log_window_ = new TfrmLog;
    frame_->AddChild(log_window_);
    frame_->SetLogWindow(log_window_);
    config_ = new TfrmConfig(QString::fromStdString(folder_ + "/Remote.db"));
    frame_->AddChild(config_);
    frame_->SetConfigWindow(config_);
    frame_->SetUserStore(&config_->store());
    ASSERT_TRUE(test::WaitUntil([&] { return !frame_->Timer1->isActive(); })) << "the first tick never came";
    ASSERT_TRUE(frame_->relay().FServer().IsActive());
  }
  void TearDown() override {
    frame_.reset();
    QDir(QString::fromStdString(folder_)).removeRecursively();
  }

  // The operator events in the trail, as written so far.
  std::vector<AuditEvent> OperatorEvents() const {
    std::vector<AuditEvent> events;
    try {
      const auto store = OpenAuditStore(folder_ + "/Audit.db");
      AuditFilter filter;
      filter.kinds = {AuditKind::kOperator};
      store->Query(filter, [&](const AuditRow& row) {
        events.push_back(row.event);
        return true;
      });
    } catch (const AuditStoreError&) {
      // not made yet: nothing written
    }
    return events;
  }
  // Waits until the trail holds an operator event with `detail`; returns
  // its actor, empty when it never came.
  std::string WaitForAction(const std::string& detail) const {
    std::string actor;
    test::WaitUntil([&] {
      for (const AuditEvent& event : OperatorEvents()) {
        if (event.detail == detail) actor = event.actor;
      }
      return !actor.empty();
    });
    return actor;
  }

  std::string folder_;
  int port_ = 0;
  std::unique_ptr<TFrmTarnServer> frame_;
  TfrmLog* log_window_ = nullptr;
  TfrmConfig* config_ = nullptr;
};

TEST_F(WindowAuditTest, UserChangesInTheAdministrationWindowAreRecordedWithoutThePassword) {
  const std::string actor = "window:" + CurrentUnixUser();
  const std::string password = "Pw-never-stored-41";
  config_->edit_id->setText("kim");
  config_->edit_pwd->setText(QString::fromStdString(password));
  config_->Button1Click();
  EXPECT_EQ(WaitForAction("users add kim: done"), actor);

  // Selected by a click, the row is changed with a new password.
  config_->RefreshUserList();
  ASSERT_EQ(config_->lvUser->rowCount(), 1);
  const QRect row = config_->lvUser->visualRect(config_->lvUser->model()->index(0, TfrmConfig::kId));
  QTest::mouseClick(config_->lvUser->viewport(), Qt::LeftButton, {}, row.center());
  ASSERT_EQ(config_->Button1->text(), "변경");
  config_->edit_pwd->setText(QString::fromStdString(password + "-2"));
  config_->Button1Click();
  EXPECT_EQ(WaitForAction("users change kim: done"), actor);

  // A second 등록 of the same id is refused by the window: nothing tried, nothing recorded.
  config_->edit_id->setText("kim");
  test::AnswerMessageBox(QMessageBox::Ok);
  config_->Button1Click();

  config_->lvUser->selectRow(0);
  test::AnswerMessageBox(QMessageBox::Yes);
  QTest::keyClick(config_->lvUser, Qt::Key_Delete);
  EXPECT_EQ(WaitForAction("users delete kim: done"), actor);
  EXPECT_FALSE(config_->store().UserExists("kim"));

  const std::vector<AuditEvent> events = OperatorEvents();
  int adds = 0;
  for (const AuditEvent& event : events) {
    adds += event.detail == "users add kim: done";
    for (const std::string* text : {&event.detail, &event.actor, &event.login_id}) {
      EXPECT_EQ(text->find(password), std::string::npos) << *text;
    }
  }
  EXPECT_EQ(adds, 1) << "the refused second 등록 recorded nothing";
}

TEST_F(WindowAuditTest, ADisconnectFromTheRoomViewAndAPortChangeAreRecorded) {
  const std::string actor = "window:" + CurrentUnixUser();
  const test::ControlRoom room = test::OpenRoom(port_, 6, "127.0.0.1", {"127.0.0.3"});
  TfrmRooms* rooms = frame_->ShowRoomsWindow();
  ASSERT_TRUE(test::WaitUntil([&] {
    rooms->view->Refresh();
    return rooms->ListRooms->rowCount() == 2;
  }));
  test::AnswerMessageBox(QMessageBox::Yes);
  ASSERT_TRUE(rooms->view->DisconnectRow(1));
  const std::string member = "127.0.0.3:" + std::to_string(room.viewers[0]->LocalPort());
  EXPECT_EQ(WaitForAction(member + " 6 번방 뷰어 연결 끊기(운영자)"), actor);

  const int new_port = test::FreePort();
  test::WhenDialogOpens<QMessageBox>([&](QMessageBox* box) {
    test::WhenDialogOpens<PortDialog>([&](PortDialog* input) {
      input->edit_port->setValue(new_port);
      input->accept();
    });
    box->button(QMessageBox::Yes)->click();
  });
  frame_->Button2Click();
  ASSERT_EQ(frame_->relay().FServer().BindingPort(), new_port);
  EXPECT_EQ(WaitForAction("port change " + std::to_string(port_) + " -> " + std::to_string(new_port)), actor);

  // Answered 아니요: nothing tried, nothing recorded.
  const std::size_t before = OperatorEvents().size();
  test::AnswerMessageBox(QMessageBox::No);
  frame_->Button2Click();
  EXPECT_EQ(OperatorEvents().size(), before);
}

TEST_F(WindowAuditTest, TheAuditWindowShowsTheRelaysEventsFiltersThemAndExportsNeutralisedCsv) {
  // A login whose id would start a formula in a spreadsheet, then rooms 3 and 6.
  auto client = std::make_unique<test::ControlClient>(port_, "127.0.0.1");
  EXPECT_EQ(client->Login("=HYPERLINK(1),pw"), "=HYPERLINK(1),FALSE");
  const test::ControlRoom room3 = test::OpenRoom(port_, 3, 0);
  const test::ControlRoom room6 = test::OpenRoom(port_, 6, 1);
  TfrmAudit* audit = frame_->ShowAuditWindow();
  ASSERT_NE(audit, nullptr);
  EXPECT_EQ(audit->windowTitle(), "감사 기록");
  EXPECT_TRUE(frame_->actAudit->isEnabled());
  const auto rows_with = [&](TfrmAudit::Column column, const QString& text) {
    int found = 0;
    for (int row = 0; row < audit->lvAudit->rowCount(); ++row) {
      found += audit->lvAudit->item(row, column) && audit->lvAudit->item(row, column)->text() == text;
    }
    return found;
  };
  ASSERT_TRUE(test::WaitUntil([&] {
    audit->Search();
    return rows_with(TfrmAudit::kKind, "join") == 3 && rows_with(TfrmAudit::kLogin, "=HYPERLINK(1)") == 1;
  }));
  EXPECT_GT(rows_with(TfrmAudit::kRoom, "3"), 0);

  // Room 6's joins only.
  audit->edit_room->setText("6");
  audit->edit_kind->setText("join");
  audit->Search();
  EXPECT_EQ(audit->lvAudit->rowCount(), 2);
  EXPECT_EQ(rows_with(TfrmAudit::kRoom, "6"), 2);
  EXPECT_EQ(audit->lbl_status->text(), "1 쪽, 2건");
  // A field that cannot be read says so and keeps the rows.
  audit->edit_kind->setText("joins");
  audit->Search();
  EXPECT_TRUE(audit->lbl_status->text().startsWith("조건을 읽을 수 없습니다: ")) << audit->lbl_status->text().toStdString();
  EXPECT_EQ(audit->lvAudit->rowCount(), 2);

  // The export: the login's cell neutralised, every login event and nothing else.
  audit->edit_room->clear();
  audit->edit_kind->setText("login");
  const QString path = QString::fromStdString(folder_ + "/export.csv");
  ASSERT_TRUE(audit->ExportCsv(path)) << audit->lbl_status->text().toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString csv = QString::fromUtf8(file.readAll());
  const QStringList lines = csv.split("\r\n", Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << csv.toStdString();  // the header and the one login
  EXPECT_TRUE(lines[1].contains(",'=HYPERLINK(1),")) << lines[1].toStdString();
  EXPECT_FALSE(csv.contains(",=HYPERLINK"));
  EXPECT_FALSE(csv.contains("pw,")) << "never a password";
  EXPECT_FALSE(audit->ExportCsv(QString::fromStdString(folder_ + "/no-such-folder/export.csv")));
  EXPECT_TRUE(audit->lbl_status->text().startsWith("파일 "));
}

TEST_F(WindowAuditTest, TheAuditWindowPagesThroughManyEvents) {
  // Enough operator actions for two pages.
  for (std::size_t i = 0; i < TfrmAudit::kPageRows + 5; ++i) frame_->relay().RecordOperatorAction("window:test", "step " + std::to_string(i));
  frame_->resize(1024, 600);
  QApplication::processEvents();
  TfrmAudit* audit = frame_->ShowAuditWindow();
  ASSERT_NE(audit, nullptr);
  audit->edit_kind->setText("operator");
  ASSERT_TRUE(test::WaitUntil([&] {
    audit->Search();
    return audit->btnNext->isEnabled();
  }));
  EXPECT_EQ(audit->lvAudit->rowCount(), static_cast<int>(TfrmAudit::kPageRows));
  EXPECT_FALSE(audit->btnPrevious->isEnabled());
  const QString first = audit->lvAudit->item(0, TfrmAudit::kDetail)->text();
  ASSERT_TRUE(test::WaitUntil([&] {
    audit->Search();
    audit->NextPage();
    return audit->lvAudit->rowCount() >= 5 && audit->lvAudit->item(audit->lvAudit->rowCount() - 1, TfrmAudit::kDetail)->text() ==
                                                  QString("step %1").arg(TfrmAudit::kPageRows + 4);
  }));
  EXPECT_TRUE(audit->btnPrevious->isEnabled());
  EXPECT_TRUE(audit->lbl_status->text().startsWith("2 쪽"));
  audit->PreviousPage();
  EXPECT_EQ(audit->lvAudit->item(0, TfrmAudit::kDetail)->text(), first);
  EXPECT_EQ(audit->lvAudit->rowCount(), static_cast<int>(TfrmAudit::kPageRows));

  // Opened on a 1024x600 screen, the window, its filters and its buttons fit the frame's area.
  const QRect area = frame_->mdiArea->viewport()->rect();
  EXPECT_TRUE(area.contains(audit->geometry())) << area.width() << "x" << area.height() << " " << audit->x() << "," << audit->y() << " " << audit->width() << "x" << audit->height();
  for (QWidget* control : std::initializer_list<QWidget*>{audit->btnExport, audit->btnNext, audit->edit_kind, audit->btnSearch}) {
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(audit->rect().contains(control->mapTo(audit, control->rect().bottomRight()))) << control->objectName().toStdString();
  }
}

// Two instances writing one trail: row numbers follow the order of
// writing, not of time. Five events of a later time written first, then a
// page's worth of earlier ones: paging by time goes on to the five on the
// next page, none skipped and none twice.
TEST_F(WindowAuditTest, TheAuditWindowPagesByTimeWhenRowNumbersAreNotInTimeOrder) {
  const auto store = OpenAuditStore(folder_ + "/Audit.db");
  const auto events = [](std::int64_t from_us, std::size_t count, const std::string& name) {
    std::vector<AuditRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
      AuditRow row{.id = 0, .instance = "edge-b:7777", .run = 1, .event = AuditEvent(AuditKind::kOperator)};
      row.event.time_us = from_us + static_cast<std::int64_t>(i);
      row.event.actor = "window:test";
      row.event.detail = name + " " + std::to_string(i);
      rows.push_back(row);
    }
    return rows;
  };
  store->Insert(events(1'100'000'000'000'000, 5, "later"));  // 2004: the smaller row numbers
  store->Insert(events(1'000'000'000'000'000, TfrmAudit::kPageRows, "earlier"));  // 2001: the larger ones
  TfrmAudit* audit = frame_->ShowAuditWindow();
  ASSERT_NE(audit, nullptr);
  audit->edit_id->clear();
  audit->edit_kind->setText("operator");
  audit->edit_since->setText("2001-01-01");  // not the relay's own events, of today
  audit->edit_until->setText("2005-01-01");
  audit->Search();
  ASSERT_EQ(audit->lvAudit->rowCount(), static_cast<int>(TfrmAudit::kPageRows));
  EXPECT_EQ(audit->lvAudit->item(0, TfrmAudit::kDetail)->text(), "earlier 0");
  ASSERT_TRUE(audit->btnNext->isEnabled());
  audit->NextPage();
  ASSERT_EQ(audit->lvAudit->rowCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(audit->lvAudit->item(i, TfrmAudit::kDetail)->text(), QString("later %1").arg(i));
  EXPECT_FALSE(audit->btnNext->isEnabled());
}

}  // namespace
}  // namespace tarn
