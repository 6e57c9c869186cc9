#include "uConfig.h"

#include "audit/AuditEvent.h"

#include "qt/Settings.h"
#include "ServerSettings.h"
#include "StoreFaultText.h"
#include "StoreLocation.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <stdexcept>

namespace tarn {
namespace {

// These two captions are also the window's mode: Button1Click compares the button's text with
// kRegister, so any code that sets the caption must use these constants.
const QString kRegister = QStringLiteral("등록");
const QString kChange = QStringLiteral("변경");

// Trims blanks and control characters (every code below 33) from both ends.
QString TrimControl(const QString& text) {
  // The text kept is the half-open range from begin to end. For " ab" followed by a tab, begin
  // stops at 1 and end at 3, which leaves "ab". A text of nothing but blanks moves begin up to end
  // and gives an empty string.
  qsizetype begin = 0, end = text.size();
  while (begin < end && text[begin].unicode() < 33) ++begin;
  while (end > begin && text[end - 1].unicode() < 33) --end;
  return text.mid(begin, end - begin);
}

// A stored untildate that is no date: what the error box says of it.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored untildate, "yyyymmdd" or "yyyy-mm-dd", as a date; the empty text
// as TfrmConfig::kNoDate. Throws ConversionError, in Korean, for any other
// text or one that names no real day.
QDate DateFromText(const QString& text) {
  if (text.isEmpty()) return TfrmConfig::kNoDate;
  static const QRegularExpression kForms(QStringLiteral("^([0-9]{4})-?([0-9]{2})-?([0-9]{2})$"));
  const auto match = kForms.match(text);
  // One form or the other, never a mixture ("2026-1105").
  const bool one_form = text.size() == 8 || (text.size() == 10 && text[4] == u'-' && text[7] == u'-');
  const QDate date = match.hasMatch() && one_form
                         ? QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt())
                         : QDate();
  if (!date.isValid()) {
    throw ConversionError(
        QStringLiteral("사용허가일자 '%1'을(를) 날짜로 읽을 수 없습니다. yyyymmdd 또는 yyyy-mm-dd 형식이어야 합니다.")
            .arg(text)
            .toStdString());
  }
  return date;
}

// `y` is the top of the edit itself; the caption sits 17 pixels higher, so y must leave room for
// it. With y = 24 the caption starts at 7, level with the hand-placed labels of BuildLayout. Both
// widgets belong to `parent`, which deletes them.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& caption, int x, int y, int width) {
  auto* label = new QLabel(caption, parent);
  label->setGeometry(x, y - 17, width + 40, 16);
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(x, y, width, 22);
  return edit;
}

}  // namespace

QString StoreErrorText(const QString& store, const QString& problem) {
  return QStringLiteral("사용자 저장소를 사용할 수 없습니다.\n\n저장소: ") + store + QStringLiteral("\n오류: ") +
         problem + QStringLiteral("\n\n저장소의 위치는 설정 파일(") + SettingsFilePath() +
         QStringLiteral(")의 DATABASE 값으로 정합니다.");
}

TfrmConfig::TfrmConfig(const QString& database_path, QWidget* parent)
    : ChildWindow(parent), database_path_(database_path.toStdString()), store_(std::make_unique<UserStore>()) {
  setObjectName("frmConfig");
  setWindowTitle(QStringLiteral("설정"));
  BuildLayout();
  resize(760, 460);

  connect(btnRefresh, &QPushButton::clicked, this, &TfrmConfig::RefreshUserList);
  connect(edit_search, &QLineEdit::textChanged, this, &TfrmConfig::ApplySearch);
  connect(Button1, &QPushButton::clicked, this, &TfrmConfig::Button1Click);
  connect(lvUser->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            // The item that lost the selection first, then the one that got it.
            for (const QItemSelection* change : {&deselected, &selected}) {
              if (!change->isEmpty()) lvUserSelectItem(change->indexes().first().row());
            }
          });
  connect(this, &QMdiSubWindow::windowStateChanged, this, [this](Qt::WindowStates before, Qt::WindowStates now) {
    if (now.testFlag(Qt::WindowActive) && !before.testFlag(Qt::WindowActive)) FormActivate();
  });
  lvUser->installEventFilter(this);
  lvUser->viewport()->installEventFilter(this);

  try {
    OpenNamedStore(*store_, database_path_, ReadDatabaseTimeout());
  } catch (const NamedStoreError& error) {
    // Shown from the event loop: the start goes on behind the box.
    QTimer::singleShot(0, this, [this, error] { ShowError(error); });
  }
}

TfrmConfig::~TfrmConfig() { store_->CloseStore(); }

void TfrmConfig::BuildLayout() {
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  // In a scroll area: a window smaller than the form (a small screen, a
  // large scale, 바둑판식 배열) scrolls to 등록 instead of cutting it off.
  auto* scroll = new QScrollArea;
  scroll->setObjectName("TabScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(TabSheet1);
  PageControl1->addTab(scroll, QStringLiteral("사용자 등록"));
  setWidget(PageControl1);

  // The strip along the top: refresh, the search, and the hint on deleting.
  auto* top = new QWidget(TabSheet1);
  btnRefresh = new QPushButton(QStringLiteral("사용자 갱신"), top);
  btnRefresh->setObjectName("btnRefresh");
  auto* search_label = new QLabel(QStringLiteral("검색"), top);
  edit_search = new QLineEdit(top);
  edit_search->setObjectName("edit_search");
  edit_search->setPlaceholderText(QStringLiteral("ID, 회사명, 연락처, E-mail"));
  edit_search->setClearButtonEnabled(true);
  search_label->setBuddy(edit_search);
  Label3 = new QLabel(QStringLiteral("※ 선택 후 Delete 키를 누르면 사용자가 삭제됩니다."), top);
  Label3->setObjectName("Label3");
  Label3->setStyleSheet("color: grey;");
  auto* top_layout = new QHBoxLayout(top);
  top_layout->setContentsMargins(0, 0, 0, 0);
  top_layout->addWidget(btnRefresh);
  top_layout->addSpacing(12);
  top_layout->addWidget(search_label);
  top_layout->addWidget(edit_search, 1);
  top_layout->addSpacing(12);
  top_layout->addWidget(Label3, 2);

  // The list of users.
  lvUser = new QTableWidget(0, 9, TabSheet1);
  lvUser->setObjectName("lvUser");
  lvUser->setHorizontalHeaderLabels({QStringLiteral("사용자 ID"), QStringLiteral("사용자 암호"),
                                     QStringLiteral("사용허가여부"), QStringLiteral("사용허가일자"),
                                     QStringLiteral("연락처"), QStringLiteral("E-mail"), QStringLiteral("회사명"),
                                     QStringLiteral("사업자등록번호"), QStringLiteral("회사주소")});
  lvUser->setShowGrid(true);
  lvUser->setSelectionMode(QAbstractItemView::SingleSelection);
  lvUser->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvUser->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvUser->setTabKeyNavigation(false);  // Tab moves on to the next field; the arrows move between rows
  lvUser->verticalHeader()->hide();
  lvUser->horizontalHeader()->setHighlightSections(false);
  const int widths[] = {90, 0, 90, 90, 110, 160, 110, 120, 220};
  for (int column = 0; column < lvUser->columnCount(); ++column) lvUser->setColumnWidth(column, widths[column]);
  lvUser->verticalHeader()->setDefaultSectionSize(22);
  lvUser->setMinimumHeight(90);  // a few rows at least, whatever the window's height
  lvUser->setColumnHidden(kPassword, true);  // never holds a password: stored ones are hashes

  // The strip along the bottom, in tab order.
  auto* bottom = new QWidget(TabSheet1);
  bottom->setFixedHeight(137);
  bottom->setMinimumWidth(740);  // every field and 등록 whole
  edit_id = MakeEdit(bottom, "edit_id", QStringLiteral("사용자 ID"), 8, 24, 121);
  edit_pwd = MakeEdit(bottom, "edit_pwd", QStringLiteral("사용자 암호"), 152, 24, 121);
  edit_pwd->setEchoMode(QLineEdit::Password);
  auto* use_label = new QLabel(QStringLiteral("사용허가"), bottom);
  use_label->setGeometry(296, 7, 80, 16);
  chk_use = new QCheckBox(QStringLiteral("사용"), bottom);
  chk_use->setObjectName("chk_use");
  chk_use->setGeometry(296, 24, 80, 22);
  chk_use->setChecked(true);
  auto* until_label = new QLabel(QStringLiteral("사용허가일자"), bottom);
  until_label->setGeometry(392, 7, 120, 16);
  date_until = new QDateEdit(kDefaultUntil, bottom);
  date_until->setObjectName("date_until");
  date_until->setDisplayFormat("yyyy-MM-dd");
  // Its least date stands for an empty untildate (no login).
  date_until->setMinimumDate(kNoDate);
  date_until->setSpecialValueText(QStringLiteral("(날짜 없음)"));
  date_until->setToolTip(QStringLiteral("사용허가일자가 없으면(날짜 없음) 로그인할 수 없습니다."));
  date_until->setCalendarPopup(true);
  date_until->setGeometry(392, 24, 110, 22);
  edit_company_name = MakeEdit(bottom, "edit_company_name", QStringLiteral("회사명"), 8, 72, 121);
  edit_company_code = MakeEdit(bottom, "edit_company_code", QStringLiteral("사업자등록번호"), 152, 72, 121);
  edit_phone = MakeEdit(bottom, "edit_phone", QStringLiteral("연락처"), 296, 72, 121);
  edit_email = MakeEdit(bottom, "edit_email", QStringLiteral("E-mail"), 438, 72, 150);
  edit_company_address = MakeEdit(bottom, "edit_company_address", QStringLiteral("회사주소"), 8, 112, 580);
  Button1 = new QPushButton(kRegister, bottom);
  Button1->setObjectName("Button1");
  Button1->setGeometry(604, 24, 129, 109);

  QWidget::setTabOrder(btnRefresh, edit_search);
  QWidget::setTabOrder(edit_search, lvUser);
  QWidget::setTabOrder(lvUser, edit_id);
  QWidget* order[] = {edit_id,           edit_pwd,   chk_use,    date_until,           edit_company_name,
                      edit_company_code, edit_phone, edit_email, edit_company_address, Button1};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  auto* layout = new QVBoxLayout(TabSheet1);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(top);
  layout->addWidget(lvUser, 1);
  layout->addWidget(bottom);
}

// Runs a step of a slot or event handler and keeps its exceptions from escaping into Qt's event
// loop. The first exception skips the rest of the step, so a failed write leaves the typed fields
// in place for another try.
template <class Step>
void TfrmConfig::Guarded(Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    ShowError(error);
  }
}

void TfrmConfig::ShowError(const std::exception& error) {
  QString text = QString::fromUtf8(error.what());
  if (const auto* named = dynamic_cast<const NamedStoreError*>(&error)) {
    const QString folder = QString::fromStdString(named->folder());
    QString problem = QString::fromStdString(named->problem());
    switch (named->refusal()) {
      case NamedStoreError::Refusal::kSystemFolder:
        problem = QStringLiteral("시스템 폴더(%1)에는 저장소 파일을 만들지 않습니다.").arg(folder);
        break;
      case NamedStoreError::Refusal::kFolderNotWritable:
        problem = QStringLiteral("폴더 %1에 쓸 수 없어 저장소 파일을 만들지 못했습니다.").arg(folder);
        break;
      case NamedStoreError::Refusal::kNoFolder:
        problem = QStringLiteral("폴더 %1이(가) 없어 저장소 파일을 만들지 못했습니다.").arg(folder);
        break;
      case NamedStoreError::Refusal::kNone:
        break;
    }
    text = StoreErrorText(QString::fromStdString(named->store()), problem);
  } else if (dynamic_cast<const UserStoreError*>(&error)) {
    const QString folder = QString::fromStdString(std::filesystem::path(database_path_).parent_path().string());
    const QString fault = StoreFaultText(error.what(), ReadStoreFileState(database_path_), folder);
    text = StoreErrorText(QString::fromStdString(StoreName(database_path_)),
                          fault.isEmpty() ? text : fault + QStringLiteral("\n자세한 내용: ") + text);
  }
  QMessageBox::critical(this, windowTitle(), text);
}

// A store that did not open has shown its error once; activating the window
// does not show it again (사용자 갱신 does).
void TfrmConfig::FormActivate() {
  if (store_->IsOpen()) RefreshUserList();
}

void TfrmConfig::RefreshUserList() {
  Guarded([this] {
    const std::vector<UserRecord> users = store_->ListUsers();  // read first: on failure the list stays
    const QSignalBlocker quiet(lvUser->selectionModel());
    lvUser->clearSelection();
    lvUser->setRowCount(0);
    for (const UserRecord& user : users) {
      const int row = lvUser->rowCount();
      lvUser->insertRow(row);
      const std::string* values[] = {&user.user_id, nullptr,         &user.allow_use,    &user.untildate,
                                     &user.phone,   &user.email,     &user.company_name, &user.company_code,
                                     &user.company_address};
      for (int column = 0; column < lvUser->columnCount(); ++column) {
        QString text = values[column] ? QString::fromStdString(*values[column]) : QString();
        if (column == kId) text = TrimControl(text);
        lvUser->setItem(row, column, new QTableWidgetItem(text));
      }
    }
    ApplySearch();
  });
}

void TfrmConfig::ApplySearch() {
  const QString wanted = edit_search->text().trimmed();
  for (int row = 0; row < lvUser->rowCount(); ++row) {
    bool found = wanted.isEmpty();
    for (const Column column : {kId, kCompanyName, kPhone, kEmail}) {
      const QTableWidgetItem* item = lvUser->item(row, column);
      if (found) break;
      found = item && item->text().contains(wanted, Qt::CaseInsensitive);
    }
    lvUser->setRowHidden(row, !found);
  }
}

void TfrmConfig::ClearUserFields() {
  for (QLineEdit* edit :
       {edit_id, edit_pwd, edit_company_address, edit_company_name, edit_company_code, edit_phone, edit_email}) {
    edit->clear();
  }
  // Ready for the next user: allowed, until the date chosen last.
  chk_use->setChecked(true);
  Button1->setText(kRegister);
}

// Called on mouse release, when the press before it has already settled the selection.
void TfrmConfig::lvUserClick() { Button1->setText(lvUser->selectionModel()->hasSelection() ? kChange : kRegister); }

void TfrmConfig::lvUserSelectItem(int row) {
  auto cell = [this, row](Column column) {
    const QTableWidgetItem* item = lvUser->item(row, column);
    return item ? item->text() : QString();
  };
  edit_id->setText(cell(kId));
  edit_pwd->clear();  // stored passwords are hashes: a typed one replaces, an empty one keeps
  chk_use->setChecked(cell(kAllowed) == "1");
  try {
    date_until->setDate(DateFromText(cell(kUntil)));
  } catch (const ConversionError& error) {
    date_until->setDate(kNoDate);  // what the store holds is no date: saved again, it is empty
    QMessageBox::warning(this, windowTitle(), QStringLiteral("사용자 %1: ").arg(cell(kId)) + QString::fromUtf8(error.what()));
  }
  edit_phone->setText(cell(kPhone));
  edit_email->setText(cell(kEmail));
  edit_company_name->setText(cell(kCompanyName));
  edit_company_code->setText(cell(kCompanyCode));
  edit_company_address->setText(cell(kCompanyAddress));
}

void TfrmConfig::lvUserKeyDown(int key) {
  if (key != Qt::Key_Delete) return;
  const QModelIndexList selected = lvUser->selectionModel()->selectedRows();
  if (selected.isEmpty()) return;
  const QString user_id = lvUser->item(selected.first().row(), kId)->text();
  const auto answer = QMessageBox::question(this, windowTitle(),
                                            QStringLiteral("사용자 '%1'을(를) 삭제하시겠습니까?").arg(user_id),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  bool done = false;
  Guarded([&] {
    store_->DeleteUser(user_id.toStdString());
    done = true;
    RefreshUserList();
    ClearUserFields();
  });
  RecordChange("delete", user_id.toStdString(), done);
}

void TfrmConfig::RecordChange(const char* command, const std::string& user_id, bool done) {
  if (record_) record_(std::string("users ") + command + " " + AuditText(user_id) + (done ? ": done" : ": failed"));
}

void TfrmConfig::Button1Click() {
  UserFields user{
      .user_id = edit_id->text().toStdString(),
      .allow_use = chk_use->isChecked() ? "1" : "0",
      .untildate = date_until->date() == kNoDate ? std::string() : date_until->date().toString("yyyyMMdd").toStdString(),
      .phone = edit_phone->text().toStdString(),
      .email = edit_email->text().toStdString(),
      .company_name = edit_company_name->text().toStdString(),
      .company_code = edit_company_code->text().toStdString(),
      .company_address = edit_company_address->text().toStdString(),
  };
  const std::string password = edit_pwd->text().toStdString();
  const char* command = Button1->text() != kRegister ? "change" : "add";
  bool tried = false, done = false;
  Guarded([&] {
    if (Button1->text() != kRegister) {
      tried = true;
      store_->UpdateUser(user, password.empty() ? std::nullopt : std::optional<std::string>(password));
    } else {
      if (store_->UserExists(user.user_id)) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("존재하는 사용자입니다."), QMessageBox::Ok);
        return;
      }
      tried = true;
      store_->AddUser(user, password);
    }
    done = true;
    RefreshUserList();
    ClearUserFields();
  });
  if (tried) RecordChange(command, user.user_id, done);
}

// Closing only minimizes, because the window owns the store that main hands to the main frame;
// destroying it would close that store while the server runs.
void TfrmConfig::closeEvent(QCloseEvent* event) {
  event->ignore();
  showMinimized();
}

bool TfrmConfig::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvUser && event->type() == QEvent::KeyPress) {
    lvUserKeyDown(static_cast<QKeyEvent*>(event)->key());
  } else if (watched == lvUser->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      // A click where no item is leaves no item selected.
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // The event's position is relative to the viewport, which is the coordinate system indexAt
      // expects.
      if (!lvUser->indexAt(mouse->position().toPoint()).isValid()) lvUser->clearSelection();
    } else if (event->type() == QEvent::MouseButtonRelease) {
      lvUserClick();
    }
  }
  // The handlers above observe without consuming: the event is passed on, so the table still does
  // its own selecting and key handling.
  return QMdiSubWindow::eventFilter(watched, event);
}

}  // namespace tarn
