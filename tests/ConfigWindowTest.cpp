// The administration window on a real Remote.db in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <unistd.h>

#include "ChildProcess.h"
#include "qt/Settings.h"
#include "QtTestSupport.h"
#include "uConfig.h"
#include "uServer.h"

namespace tarn {
namespace {

// Gives each test its own folder, database and shown window. Tests act through the widgets, or put
// users straight into store() and refresh the list afterwards.
class ConfigWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::MakeTempFolder();
    window_ = std::make_unique<TfrmConfig>(QString::fromStdString(folder_ + "/Remote.db"));
    window_->show();
  }
  void TearDown() override {
    // The window goes before its folder, so that no open window is left working on a database file
    // that has been removed.
    window_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Reads hidden columns as well, so positions in the result match the column constants of
  // TfrmConfig. The row must exist and have an item in each column, because item() returns null
  // for an empty cell; hence the ASSERT on rowCount() in tests that could find the list empty.
  QStringList Row(int row) const {
    QStringList cells;
    for (int column = 0; column < window_->lvUser->columnCount(); ++column) {
      cells << window_->lvUser->item(row, column)->text();
    }
    return cells;
  }
  // Leaving out `phone` clears that field; the fields not named here keep what they held.
  void Fill(const QString& id, const QString& password, const QString& phone = {}) {
    window_->edit_id->setText(id);
    window_->edit_pwd->setText(password);
    window_->edit_phone->setText(phone);
  }
  // Clicks row `row` of the list (or empty space below the rows for -1).
  void Click(int row) {
    QTableWidget* list = window_->lvUser;
    // Both points are in viewport coordinates, which is why the click goes to the viewport and not
    // to the list. The empty spot is 5 pixels in from the bottom left, so it works only while the
    // rows leave that part of the list free.
    const QPoint where = row >= 0 ? list->visualRect(list->model()->index(row, 0)).center()
                                  : QPoint(5, list->viewport()->height() - 5);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
  }

  std::string folder_;
  std::unique_ptr<TfrmConfig> window_;
};

TEST_F(ConfigWindowTest, LayoutAndStartingState) {
  EXPECT_EQ(window_->windowTitle(), "설정");
  EXPECT_EQ(window_->PageControl1->tabText(0), "사용자 등록");
  EXPECT_EQ(window_->btnRefresh->text(), "사용자 갱신");
  EXPECT_EQ(window_->Label3->text(), "※ 선택후 Delete 키를 누르면 사용자가 삭제됩니다.");
  QStringList captions;
  for (int column = 0; column < window_->lvUser->columnCount(); ++column)
    captions << window_->lvUser->horizontalHeaderItem(column)->text();
  EXPECT_EQ(captions, (QStringList{"사용자 ID", "사용자 암호", "사용허가여부", "사용허가일자", "연락처", "E-mail",
                                   "회사명", "사업자등록번호", "회사주소"}));
  // The column exists and counts in the indexes, but is not shown.
  EXPECT_TRUE(window_->lvUser->isColumnHidden(TfrmConfig::kPassword));
  EXPECT_TRUE(window_->chk_use->isChecked());
  EXPECT_EQ(window_->date_until->date(), QDate(2999, 12, 31));
  EXPECT_EQ(window_->Button1->text(), "등록");
  EXPECT_EQ(window_->edit_pwd->echoMode(), QLineEdit::Password);

  // Tab order along the bottom strip.
  QWidget* expected[] = {window_->edit_id,           window_->edit_pwd,   window_->chk_use,
                         window_->date_until,        window_->edit_company_name, window_->edit_company_code,
                         window_->edit_phone,        window_->edit_email, window_->edit_company_address,
                         window_->Button1};
  // Checks neighbours pair by pair: from each field, the next widget that Tab would stop at has to
  // be the following entry of `expected`.
  for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
    QWidget* next = expected[i]->nextInFocusChain();
    // The focus chain also holds widgets that Tab passes over and the inner parts of compound
    // fields, such as the editor inside the date field. Both are skipped; without that, a field's
    // own child would be taken for its successor.
    while (next && (!(next->focusPolicy() & Qt::TabFocus) || expected[i]->isAncestorOf(next)))
      next = next->nextInFocusChain();
    EXPECT_EQ(next, expected[i + 1]) << i;
  }
}

TEST_F(ConfigWindowTest, RegisteringListsTheUserAndClearsTheFields) {
  Fill("kim", "secret", "010-1234");
  window_->edit_email->setText("kim@example.com");
  window_->edit_company_name->setText("가나상사");
  window_->date_until->setDate(QDate(2030, 1, 2));
  window_->Button1Click();

  ASSERT_EQ(window_->lvUser->rowCount(), 1);
  // The password cell stays empty although a password was given; the ticked box is listed as "1"
  // and 2 January 2030 as 20300102.
  EXPECT_EQ(Row(0), (QStringList{"kim", "", "1", "20300102", "010-1234", "kim@example.com", "가나상사", "", ""}));
  EXPECT_TRUE(window_->edit_id->text().isEmpty());
  // The cleared state is not the starting state: a new window has the box ticked and the date at
  // 2999-12-31, whereas after a registration the box is off and the date is today.
  EXPECT_FALSE(window_->chk_use->isChecked());
  EXPECT_EQ(window_->date_until->date(), QDate::currentDate());
  EXPECT_TRUE(window_->store().CheckLogin("kim", "secret"));
}

TEST_F(ConfigWindowTest, AnExistingIdIsRefused) {
  Fill("kim", "secret");
  window_->Button1Click();
  Fill("kim", "other", "999");
  QString message;
  // Has to be set up before the click: a modal box holds up Button1Click() until something closes
  // it, so nothing after that call could do it.
  test::CloseNextMessageBox(&message);
  window_->Button1Click();
  EXPECT_EQ(message, "존재하는 사용자 입니다.");
  EXPECT_EQ(window_->edit_phone->text(), "999");  // the fields keep their contents
  EXPECT_EQ(window_->lvUser->rowCount(), 1);
  // The old password still works, so the refused registration with "other" changed nothing in the
  // store.
  EXPECT_TRUE(window_->store().CheckLogin("kim", "secret"));
  // An ID that differs only by case is another user.
  Fill("Kim", "x");
  window_->Button1Click();
  EXPECT_EQ(window_->lvUser->rowCount(), 2);
}

TEST_F(ConfigWindowTest, SelectingFillsEveryFieldButThePassword) {
  window_->store().AddUser({"lee", "0", "20261105", "02-555", "lee@example.com", "다라전자", "222-33", "부산시"}, "pw");
  // AddUser() on the store goes past the window, so the list shows the user only after this
  // refresh.
  window_->RefreshUserList();
  Click(0);
  EXPECT_EQ(window_->Button1->text(), "변경");
  EXPECT_EQ(window_->edit_id->text(), "lee");
  EXPECT_TRUE(window_->edit_pwd->text().isEmpty());
  // The stored "0" leaves the box unticked, and "20261105" is taken apart into year 2026, month 11
  // and day 5.
  EXPECT_FALSE(window_->chk_use->isChecked());
  EXPECT_EQ(window_->date_until->date(), QDate(2026, 11, 5));
  EXPECT_EQ(window_->edit_phone->text(), "02-555");
  EXPECT_EQ(window_->edit_email->text(), "lee@example.com");
  EXPECT_EQ(window_->edit_company_name->text(), "다라전자");
  EXPECT_EQ(window_->edit_company_code->text(), "222-33");
  EXPECT_EQ(window_->edit_company_address->text(), "부산시");

  // A click where no item is: register mode, the fields still hold the user.
  Click(-1);
  EXPECT_EQ(window_->Button1->text(), "등록");
  EXPECT_EQ(window_->edit_id->text(), "lee");
}

// Selecting a user leaves the password field empty, so an empty field has to mean "keep the
// password". Otherwise each change of a phone number would wipe it.
TEST_F(ConfigWindowTest, ChangingKeepsOrReplacesThePassword) {
  window_->store().AddUser({"kim", "1", "29991231", "010", "", "", "", ""}, "old");
  window_->RefreshUserList();
  Click(0);
  window_->edit_phone->setText("011");
  window_->edit_company_address->setText("서울시");
  window_->Button1Click();  // no password typed: the stored one stays
  EXPECT_EQ(Row(0)[TfrmConfig::kPhone], "011");
  EXPECT_EQ(Row(0)[TfrmConfig::kCompanyAddress], "서울시");
  EXPECT_TRUE(window_->store().CheckLogin("kim", "old"));
  EXPECT_EQ(window_->Button1->text(), "등록");

  // The first change put the window back into register mode, so the user has to be selected again
  // before the button means a change.
  Click(0);
  window_->edit_pwd->setText("new");
  window_->Button1Click();
  EXPECT_FALSE(window_->store().CheckLogin("kim", "old"));
  EXPECT_TRUE(window_->store().CheckLogin("kim", "new"));
}

TEST_F(ConfigWindowTest, TheDeleteKeyRemovesTheSelectedUserOnly) {
  window_->store().AddUser({"kim", "1", "29991231"}, "a");
  window_->store().AddUser({"lee", "1", "29991231"}, "b");
  window_->RefreshUserList();
  // The list gets the focus without a selection, so the key press that follows tests the missing
  // selection and not a missing focus.
  window_->lvUser->setFocus();
  QTest::keyClick(window_->lvUser, Qt::Key_Delete);  // nothing selected: nothing happens
  EXPECT_EQ(window_->lvUser->rowCount(), 2);

  Click(1);
  QTest::keyClick(window_->lvUser, Qt::Key_Delete);
  // An ASSERT, because Row(0) on an empty list would dereference a null item.
  ASSERT_EQ(window_->lvUser->rowCount(), 1);
  EXPECT_EQ(Row(0)[TfrmConfig::kId], "kim");
  EXPECT_FALSE(window_->store().UserExists("lee"));
  EXPECT_EQ(window_->Button1->text(), "등록");
}

// The date is cut by position: "2026ab01" gives year "2026", month "ab" and day "01", and the
// message names the month piece. The ID is already filled in by then, while the phone field keeps
// "before", so filling stops at the date.
TEST_F(ConfigWindowTest, ABadStoredDateShowsAConversionError) {
  window_->store().AddUser({"kim", "1", "2026ab01", "010"}, "a");
  window_->RefreshUserList();
  window_->edit_phone->setText("before");
  QString message;
  test::CloseNextMessageBox(&message);
  // The selection change is handled inside this call, box included, so `message` can be checked
  // right after it.
  window_->lvUser->selectRow(0);
  EXPECT_EQ(message, "'ab' is not a valid integer value");
  EXPECT_EQ(window_->edit_id->text(), "kim");
  EXPECT_EQ(window_->edit_phone->text(), "before");
}

TEST_F(ConfigWindowTest, AStoreThatCannotBeWrittenShowsTheErrorAndKeepsTheList) {
  window_->store().AddUser({"kim", "1", "29991231"}, "a");
  window_->RefreshUserList();
  // Another process holds a write transaction on the file.
  sqlite3* other = nullptr;
  // A connection of its own is needed, as SQLite's locks work between connections; a transaction
  // on the window's own connection would not shut the window out.
  ASSERT_EQ(sqlite3_open((folder_ + "/Remote.db").c_str(), &other), SQLITE_OK);
  // The exclusive transaction holds the lock until it ends, so the window's insert fails with an
  // error from SQLite.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Fill("lee", "b");
  QString message;
  test::CloseNextMessageBox(&message);
  window_->Button1Click();
  // In Korean, naming the store and the setting that chooses it.
  EXPECT_TRUE(message.startsWith("사용자 저장소를 사용할 수 없습니다.")) << message.toStdString();
  EXPECT_TRUE(message.contains("저장소: " + QString::fromStdString(folder_) + "/Remote.db\n오류: SQLite3 error: "))
      << message.toStdString();
  EXPECT_TRUE(message.contains("DATABASE")) << message.toStdString();
  EXPECT_EQ(window_->lvUser->rowCount(), 1);
  EXPECT_EQ(window_->edit_id->text(), "lee");  // nothing cleared

  // Frees the lock. The click below then registers "lee" from the fields that the failed attempt
  // left in place, without filling them again.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  window_->Button1Click();  // usable again
  EXPECT_EQ(window_->lvUser->rowCount(), 2);
}

// close() is turned into minimising: the window object lives on, and its store with it.
TEST_F(ConfigWindowTest, ClosingMinimisesAndKeepsTheStoreOpen) {
  window_->close();
  EXPECT_TRUE(window_->isMinimized());
  EXPECT_TRUE(window_->store().IsOpen());
}

TEST(ConfigWindowOpen, AFailingOpenShowsTheErrorOnceAndStillMakesTheWindow) {
  QString message;
  test::CloseNextMessageBox(&message);
  TfrmConfig window("/nonexistent-folder/Remote.db");
  window.show();
  // The box does not have to come up inside the constructor, so events are processed until its
  // text has arrived.
  ASSERT_TRUE(test::WaitUntil([&] { return !message.isEmpty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(message, StoreErrorText("/nonexistent-folder/Remote.db",
                                    "폴더 /nonexistent-folder이(가) 없어 저장소 파일을 만들지 못했습니다."));
  EXPECT_TRUE(message.contains("설정 파일(") && message.contains(")의 DATABASE 값으로 정합니다.")) << message.toStdString();
  EXPECT_FALSE(window.store().IsOpen());
  // Activating the window does not show it again; 사용자 갱신 does.
  window.activateWindow();
  QApplication::processEvents();
  // Emptied so that the text compared below can only come from the box that the refresh button
  // brings up.
  message.clear();
  test::CloseNextMessageBox(&message);
  window.btnRefresh->click();
  // The refresh reports a store that is not connected, not the missing folder that the opening
  // reported.
  EXPECT_EQ(message, StoreErrorText("/nonexistent-folder/Remote.db", "SQLite3 error: database is not connected."));
}

TEST(ConfigWindowOpen, ARefusedStoreIsExplainedInKorean) {
  // The process ID makes a folder name that should not exist yet. The two cases thus cover a
  // system folder that is missing and one that is there, and both get the same refusal rather than
  // the message about a missing folder.
  const std::string system_folder = "/usr/lib/tarn-test-" + std::to_string(::getpid());
  const struct {
    std::string store;
    QString said;
  } cases[] = {
      {system_folder + "/Remote.db", "오류: 시스템 폴더(" + QString::fromStdString(system_folder) +
                                         ")에는 저장소 파일을 만들지 않습니다."},
      {"/usr/bin/Remote.db", "오류: 시스템 폴더(/usr/bin)에는 저장소 파일을 만들지 않습니다."},
  };
  for (const auto& c : cases) {
    if (std::filesystem::exists(c.store)) continue;  // an old store there is opened, not made
    QString message;
    test::CloseNextMessageBox(&message);
    TfrmConfig window(QString::fromStdString(c.store));
    ASSERT_TRUE(test::WaitUntil([&] { return !message.isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(message.contains("저장소: " + QString::fromStdString(c.store) + "\n" + c.said)) << message.toStdString();
    // The message alone is not enough: a test run with the right to write there would not be
    // stopped by the system, so the absence of the file shows that none was made.
    EXPECT_FALSE(std::filesystem::exists(c.store));
  }
}

TEST(ConfigWindowOpen, AfterAStoreErrorTheStartStillMinimisesTheWindow) {
  // The settings outlast a single test, so they are cleared before and after; otherwise port 0
  // would carry over into other tests.
  test::ClearSettings();
  // Port 0 lets the start listen on whatever port is free.
  WriteSetting("SERVER_PORT", "0");
  TFrmTarnServer frame;
  frame.show();
  auto* config = new TfrmConfig("/nonexistent-folder/Remote.db");
  frame.AddChild(config);
  frame.SetConfigWindow(config);
  QString message;
  test::CloseNextMessageBox(&message);
  // The start (about a second on) goes on behind the box and minimises 설정.
  EXPECT_TRUE(test::WaitUntil([&] { return !message.isEmpty() && config->isMinimized(); }, std::chrono::seconds(30)))
      << message.toStdString();
  EXPECT_TRUE(message.contains("/nonexistent-folder/Remote.db"));
  test::ClearSettings();
}

}  // namespace
}  // namespace tarn
