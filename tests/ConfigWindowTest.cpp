// The administration window on a real Remote.db in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QMdiArea>
#include <QScreen>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <unistd.h>

#include "ChildProcess.h"
#include "qt/Settings.h"
#include "QtTestSupport.h"
#include "StoreFaultText.h"
#include "uConfig.h"
#include "uLog.h"
#include "uServer.h"

namespace tarn {
namespace {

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

  // Answers the next message box with `button`, keeping its title, text and
  // default button.
  struct Box {
    QString title;
    QString text;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  };
  void AnswerNextBox(QMessageBox::StandardButton button, Box* box) {
    test::WhenDialogOpens<QMessageBox>([button, box](QMessageBox* dialog) {
      box->title = dialog->windowTitle();
      box->text = dialog->text();
      box->default_button = dialog->standardButton(dialog->defaultButton());
      (dialog->button(button) ? dialog->button(button) : dialog->buttons().first())->click();
    });
  }

  std::string folder_;
  std::unique_ptr<TfrmConfig> window_;
};

TEST_F(ConfigWindowTest, LayoutAndStartingState) {
  EXPECT_EQ(window_->windowTitle(), "설정");
  EXPECT_EQ(window_->PageControl1->tabText(0), "사용자 등록");
  EXPECT_EQ(window_->btnRefresh->text(), "사용자 갱신");
  EXPECT_EQ(window_->Label3->text(), "※ 선택 후 Delete 키를 누르면 사용자가 삭제됩니다.");
  EXPECT_TRUE(window_->edit_search->text().isEmpty());
  QStringList captions;
  for (int column = 0; column < window_->lvUser->columnCount(); ++column)
    captions << window_->lvUser->horizontalHeaderItem(column)->text();
  EXPECT_EQ(captions, (QStringList{"사용자 ID", "사용자 암호", "사용허가여부", "사용허가일자", "연락처", "E-mail",
                                   "회사명", "사업자등록번호", "회사주소"}));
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
  for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
    QWidget* next = expected[i]->nextInFocusChain();
    while (next && (!(next->focusPolicy() & Qt::TabFocus) || expected[i]->isAncestorOf(next)))
      next = next->nextInFocusChain();
    EXPECT_EQ(next, expected[i + 1]) << i;
  }
}

TEST_F(ConfigWindowTest, RegisteringListsTheUserAndLeavesTheFormReadyForTheNext) {
  Fill("kim", "secret", "010-1234");
  window_->edit_email->setText("kim@example.com");
  window_->edit_company_name->setText("가나상사");
  window_->date_until->setDate(QDate(2030, 1, 2));
  window_->Button1Click();

  ASSERT_EQ(window_->lvUser->rowCount(), 1);
  EXPECT_EQ(Row(0), (QStringList{"kim", "", "1", "20300102", "010-1234", "kim@example.com", "가나상사", "", ""}));
  EXPECT_TRUE(window_->edit_id->text().isEmpty());
  EXPECT_TRUE(window_->edit_phone->text().isEmpty());
  EXPECT_TRUE(window_->chk_use->isChecked());
  EXPECT_EQ(window_->date_until->date(), QDate(2030, 1, 2));
  EXPECT_EQ(window_->Button1->text(), "등록");
  EXPECT_TRUE(window_->store().CheckLogin("kim", "secret"));
  // The next user, given only an ID and a password, can log in too.
  Fill("lee", "other");
  window_->Button1Click();
  EXPECT_TRUE(window_->store().CheckLogin("lee", "other"));
}

TEST_F(ConfigWindowTest, AnExistingIdIsRefused) {
  Fill("kim", "secret");
  window_->Button1Click();
  Fill("kim", "other", "999");
  Box box;
  AnswerNextBox(QMessageBox::Ok, &box);
  window_->Button1Click();
  EXPECT_EQ(box.text, "존재하는 사용자입니다.");
  EXPECT_EQ(box.title, "설정");
  EXPECT_EQ(window_->edit_phone->text(), "999");  // the fields keep their contents
  EXPECT_EQ(window_->lvUser->rowCount(), 1);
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

TEST_F(ConfigWindowTest, TheDeleteKeyAsksThenRemovesTheSelectedUserOnly) {
  window_->store().AddUser({"kim", "1", "29991231"}, "a");
  window_->store().AddUser({"lee", "1", "29991231"}, "b");
  window_->RefreshUserList();
  window_->lvUser->setFocus();
  QTest::keyClick(window_->lvUser, Qt::Key_Delete);  // nothing selected: nothing happens, nothing asked
  EXPECT_EQ(window_->lvUser->rowCount(), 2);

  Click(1);
  Box box;
  AnswerNextBox(QMessageBox::No, &box);
  QTest::keyClick(window_->lvUser, Qt::Key_Delete);
  EXPECT_EQ(box.text, "사용자 'lee'을(를) 삭제하시겠습니까?");
  EXPECT_EQ(box.title, "설정");
  EXPECT_EQ(box.default_button, QMessageBox::No);
  EXPECT_EQ(window_->lvUser->rowCount(), 2);
  EXPECT_TRUE(window_->store().UserExists("lee"));

  AnswerNextBox(QMessageBox::Yes, &box);
  QTest::keyClick(window_->lvUser, Qt::Key_Delete);
  ASSERT_EQ(window_->lvUser->rowCount(), 1);
  EXPECT_EQ(Row(0)[TfrmConfig::kId], "kim");
  EXPECT_FALSE(window_->store().UserExists("lee"));
  EXPECT_EQ(window_->Button1->text(), "등록");
}

// Both forms of a stored date and the empty one are selected and saved
// again as they are meant; anything else is named in Korean.
TEST_F(ConfigWindowTest, BothDateFormsAndEmptyOnesCanBeSelected) {
  const struct {
    const char* stored;
    QDate shown;        // invalid: an error box
    const char* saved;  // after 변경 without touching the date
  } cases[] = {
      {"20261105", QDate(2026, 11, 5), "20261105"},
      {"2026-11-05", QDate(2026, 11, 5), "20261105"},
      {"", TfrmConfig::kNoDate, ""},
      {"2026ab01", {}, ""},
      {"6-", {}, ""},
      {"2026-1105", {}, ""},
      {"20260230", {}, ""},
  };
  for (const auto& c : cases) {
    window_->store().AddUser({"kim", "1", c.stored, "010"}, "a");
    window_->RefreshUserList();
    Box box;
    if (!c.shown.isValid()) AnswerNextBox(QMessageBox::Ok, &box);
    Click(0);
    if (c.shown.isValid()) {
      EXPECT_EQ(window_->date_until->date(), c.shown) << c.stored;
    } else {
      EXPECT_TRUE(test::WaitUntil([&] { return !box.text.isEmpty(); })) << c.stored;
      EXPECT_EQ(box.title, "설정") << c.stored;
      EXPECT_EQ(box.text, QString("사용자 kim: 사용허가일자 '%1'을(를) 날짜로 읽을 수 없습니다. yyyymmdd 또는 "
                                  "yyyy-mm-dd 형식이어야 합니다.")
                              .arg(c.stored));
      EXPECT_EQ(window_->date_until->text(), "(날짜 없음)") << c.stored;
    }
    EXPECT_EQ(window_->edit_id->text(), "kim") << c.stored;
    EXPECT_EQ(window_->edit_phone->text(), "010") << c.stored;  // the rest is filled as well
    EXPECT_EQ(window_->Button1->text(), "변경") << c.stored;
    window_->Button1Click();
    EXPECT_EQ(Row(0)[TfrmConfig::kUntil], QString(c.saved)) << c.stored;
    window_->store().DeleteUser("kim");
  }
}

TEST_F(ConfigWindowTest, TheSearchBoxFindsUsersByIdCompanyPhoneAndEmail) {
  window_->store().AddUser({"kim", "1", "29991231", "010-1111", "kim@ga.kr", "가나상사"}, "a");
  window_->store().AddUser({"lee", "1", "29991231", "02-2222", "lee@da.kr", "다라전자"}, "b");
  window_->store().AddUser({"park", "1", "29991231", "031-3333", "park@ma.kr", "마바물산"}, "c");
  window_->RefreshUserList();
  const auto shown = [&] {
    QStringList ids;
    for (int row = 0; row < window_->lvUser->rowCount(); ++row) {
      if (!window_->lvUser->isRowHidden(row)) ids << Row(row)[TfrmConfig::kId];
    }
    return ids;
  };
  const struct {
    const char* typed;
    QStringList ids;
  } cases[] = {
      {"", {"kim", "lee", "park"}}, {"LEE", {"lee"}},    {"다라", {"lee"}},
      {"3333", {"park"}},           {"@ga.", {"kim"}},   {"kr", {"kim", "lee", "park"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    window_->edit_search->setText(c.typed);
    EXPECT_EQ(shown(), c.ids) << c.typed;
  }
  // A refresh keeps the search.
  window_->edit_search->setText("park");
  window_->RefreshUserList();
  EXPECT_EQ(shown(), QStringList{"park"});
}

TEST_F(ConfigWindowTest, AStoreThatCannotBeWrittenShowsTheErrorAndKeepsTheList) {
  window_->store().AddUser({"kim", "1", "29991231"}, "a");
  window_->RefreshUserList();
  // Another process holds a write transaction on the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ + "/Remote.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Fill("lee", "b");
  QString message;
  test::CloseNextMessageBox(&message);
  window_->Button1Click();
  // In Korean, naming the store, what is wrong and the setting that chooses it.
  EXPECT_TRUE(message.startsWith("사용자 저장소를 사용할 수 없습니다.")) << message.toStdString();
  EXPECT_TRUE(message.contains("저장소: " + QString::fromStdString(folder_) +
                               "/Remote.db\n오류: 다른 프로그램이 저장소를 쓰는 중입니다. 잠시 뒤 다시 하십시오.\n"
                               "자세한 내용: SQLite3 error: "))
      << message.toStdString();
  EXPECT_TRUE(message.contains("DATABASE")) << message.toStdString();
  EXPECT_EQ(window_->lvUser->rowCount(), 1);
  EXPECT_EQ(window_->edit_id->text(), "lee");  // nothing cleared

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  window_->Button1Click();  // usable again
  EXPECT_EQ(window_->lvUser->rowCount(), 2);
}

// What is wrong with a store file, said in Korean: from the store's message
// or from the state of the file and its folder.
TEST(StoreFaultText, SaysWhatIsWrongInKorean) {
  const StoreFileState fine{.is_file = true, .file_exists = true};
  StoreFileState read_only = fine;
  read_only.file_writable = false;
  StoreFileState no_folder = fine;
  no_folder.folder_writable = false;
  StoreFileState full = fine;
  full.disk_full = true;
  const StoreFileState remote{};  // a PostgreSQL URI: nothing to look at
  const struct {
    const char* error;
    StoreFileState state;
    const char* text;
  } cases[] = {
      {"SQLite3 error: database or disk is full", fine, "디스크가 가득 찼습니다. 공간을 비운 뒤 다시 하십시오."},
      {"SQLite3 error: disk I/O error", full, "디스크가 가득 찼습니다. 공간을 비운 뒤 다시 하십시오."},
      {"SQLite3 error: attempt to write a readonly database", fine,
       "저장소 파일이 읽기 전용입니다. 파일의 쓰기 권한을 확인하십시오."},
      {"SQLite3 error: disk I/O error", read_only, "저장소 파일이 읽기 전용입니다. 파일의 쓰기 권한을 확인하십시오."},
      {"SQLite3 error: disk I/O error", no_folder,
       "저장소 폴더 /srv/tarn에 쓸 수 없습니다. 저장소는 폴더에 임시 파일을 만들어야 합니다."},
      {"SQLite3 error: database is locked", fine, "다른 프로그램이 저장소를 쓰는 중입니다. 잠시 뒤 다시 하십시오."},
      {"SQLite3 error: disk I/O error", fine,
       "디스크를 읽거나 쓰지 못했습니다. 파일과 폴더의 권한, 디스크 상태를 확인하십시오."},
      {"PostgreSQL error: connection refused", remote, ""},
      {"SQLite3 error: no such table: remote", fine, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoreFaultText(c.error, c.state, "/srv/tarn"), QString(c.text)) << c.error;
  }
  const std::string folder = test::MakeTempFolder();
  const StoreFileState real = ReadStoreFileState(folder + "/Remote.db");
  EXPECT_TRUE(real.is_file);
  EXPECT_FALSE(real.file_exists);
  EXPECT_TRUE(real.folder_writable);
  EXPECT_FALSE(ReadStoreFileState("postgresql://tarn@db/tarn").is_file);
  std::filesystem::remove_all(folder);
}

// A window smaller than the form (a small screen, scale 2, 바둑판식 배열)
// scrolls to 등록 rather than cutting it off.
TEST_F(ConfigWindowTest, ASmallWindowScrollsToEveryField) {
  window_->resize(400, 260);
  QApplication::processEvents();
  auto* scroll = window_->findChild<QScrollArea*>("TabScroll");
  ASSERT_NE(scroll, nullptr);
  // The form keeps its whole size inside the scroll area: every field and
  // 등록 lie whole within it, and the scroll bars reach them.
  for (QWidget* field : {static_cast<QWidget*>(window_->Button1), static_cast<QWidget*>(window_->edit_company_address),
                         static_cast<QWidget*>(window_->edit_search)}) {
    const QRect placed(field->mapTo(window_->TabSheet1, QPoint(0, 0)), field->size());
    EXPECT_TRUE(window_->TabSheet1->rect().contains(placed)) << field->objectName().toStdString();
  }
  EXPECT_GT(window_->TabSheet1->width(), scroll->viewport()->width());
  EXPECT_GT(window_->TabSheet1->height(), scroll->viewport()->height());
  EXPECT_GT(scroll->horizontalScrollBar()->maximum() + scroll->verticalScrollBar()->maximum(), 0);
}

// Whether `widget` lies whole inside each of its ancestors up to `child`
// (so no scroll area hides part of it) and `child` lies whole inside the
// frame's area.
bool ShownWhole(QWidget* widget, QMdiSubWindow* child, const QRect& area) {
  for (QWidget* outer = widget->parentWidget(); outer; outer = outer->parentWidget()) {
    if (!outer->rect().contains(QRect(widget->mapTo(outer, QPoint(0, 0)), widget->size()))) return false;
    if (outer == child) return area.contains(child->geometry());
  }
  return false;
}

// At 1024x600 (and, run with QT_SCALE_FACTOR=2, at scale 2): after 바둑판식
// and after 계단식 배열 every child's key controls lie whole inside the
// area; where the form cannot show whole at all (scale 2), its scroll area
// reaches each of them.
TEST(ConfigWindowSmallScreen, TileAndCascadeKeepEveryChildUsable) {
  test::ClearSettings();
  WriteSetting("SERVER_PORT", "0");
  const std::string folder = test::MakeTempFolder();
  {
    TFrmTarnServer frame;
    frame.Timer1->stop();
    frame.show();
    auto* log = new TfrmLog;
    frame.AddChild(log);
    frame.SetLogWindow(log);
    auto* config = new TfrmConfig(QString::fromStdString(folder + "/Remote.db"));
    frame.AddChild(config);
    frame.SetConfigWindow(config);
    TfrmRooms* rooms = frame.ShowRoomsWindow();
    // As large as the screen allows (run on a 1024x600 screen, at scale 1
    // and 2, by ctest).
    const qreal scale = frame.devicePixelRatioF();
    const QSize screen = frame.screen()->availableGeometry().size();
    frame.showMaximized();
    ASSERT_TRUE(test::WaitUntil([&] { return frame.mdiArea->viewport()->height() < screen.height() - 40; }))
        << frame.width() << "x" << frame.height() << ", area " << frame.mdiArea->viewport()->height();
    QApplication::processEvents();
    auto* scroll = config->findChild<QScrollArea*>("TabScroll");
    ASSERT_NE(scroll, nullptr);
    const QList<std::pair<QMdiSubWindow*, QWidget*>> keys{
        {config, config->Button1}, {config, config->btnRefresh}, {config, config->edit_id},
        {config, config->edit_search}, {log, log->Memo1}, {rooms, rooms->ListRooms}};
    for (QAction* arrange : {frame.actTile, frame.actCascade}) {
      arrange->trigger();
      QApplication::processEvents();
      const QRect area = frame.mdiArea->viewport()->rect();
      for (const auto& [child, widget] : keys) {
        // The form shows whole at scale 1; at scale 2 it cannot, and scrolls.
        if (scale > 1 && child == config) scroll->ensureWidgetVisible(widget, 0, 0);
        EXPECT_TRUE(ShownWhole(widget, child, area))
            << arrange->text().toStdString() << ": " << widget->objectName().toStdString() << " of "
            << child->windowTitle().toStdString() << " at " << child->geometry().x() << "," << child->geometry().y() << " "
            << child->width() << "x" << child->height() << " in " << area.width() << "x" << area.height() << " frame " << frame.width() << "x" << frame.height();
      }
    }
  }
  std::filesystem::remove_all(folder);
  test::ClearSettings();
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
  ASSERT_TRUE(test::WaitUntil([&] { return !message.isEmpty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(message, StoreErrorText("/nonexistent-folder/Remote.db",
                                    "폴더 /nonexistent-folder이(가) 없어 저장소 파일을 만들지 못했습니다."));
  EXPECT_TRUE(message.contains("설정 파일(") && message.contains(")의 DATABASE 값으로 정합니다.")) << message.toStdString();
  EXPECT_FALSE(window.store().IsOpen());
  // Activating the window does not show it again; 사용자 갱신 does.
  window.activateWindow();
  QApplication::processEvents();
  message.clear();
  test::CloseNextMessageBox(&message);
  window.btnRefresh->click();
  EXPECT_EQ(message, StoreErrorText("/nonexistent-folder/Remote.db",
                                    "저장소가 열려 있지 않습니다. 시작할 때 열지 못한 원인을 고친 뒤 프로그램을 다시 "
                                    "시작하십시오.\n자세한 내용: SQLite3 error: database is not connected."));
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
