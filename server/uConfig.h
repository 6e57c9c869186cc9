// TfrmConfig: the administration window of Tarn_Server, a child window of
// the main frame in which the operator registers, changes and deletes the
// users whose logins the relay accepts. It owns the program's UserStore.
//
// UI thread only. The store itself is thread safe: the relay's login checks
// use it from connection threads.
#pragma once

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include "ChildWindow.h"
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <functional>
#include <memory>
#include <string>

#include "UserStore.h"

namespace tarn {

// The error box's text for a store error: what failed, the store (file, or
// host and database) and where to choose another (DATABASE in the settings
// file), in Korean.
QString StoreErrorText(const QString& store, const QString& problem);

class TfrmConfig : public ChildWindow {
  Q_OBJECT

 public:
  // The list's columns, in order.
  enum Column { kId, kPassword, kAllowed, kUntil, kPhone, kEmail, kCompanyName, kCompanyCode, kCompanyAddress };
  // date_until at first: 31 December 2999.
  static inline const QDate kDefaultUntil{2999, 12, 31};
  // date_until's least date, shown as "(날짜 없음)": an empty untildate.
  static inline const QDate kNoDate{1900, 1, 1};

  // FormCreate: builds the window and opens the store on `database_path`
  // (a new file made as StoreLocation.h says); an error is shown in the
  // error box once the event loop runs (so the start goes on meanwhile and
  // minimises the window as usual), and the window is created all the same.
  explicit TfrmConfig(const QString& database_path, QWidget* parent = nullptr);
  // FormDestroy: closes the store.
  ~TfrmConfig() override;

  UserStore& store() { return *store_; }

  // Where an operator's change to the users goes, as one line ("users add
  // kim: done"): the id and the outcome, never a password.
  using OperatorRecord = std::function<void(const std::string&)>;
  // Sets where the window's user changes are recorded (the relay's audit
  // trail); none at first. UI thread only.
  void SetOperatorRecord(OperatorRecord record) { record_ = std::move(record); }

  // Reloads the list from the store.
  void RefreshUserList();
  // Empties the text fields, ticks chk_use, keeps date_until as it is and
  // sets the mode to "등록": the next user added can log in.
  void ClearUserFields();
  // Shows only the users whose ID, company name, phone or e-mail holds the
  // text of edit_search (any case); all of them when it is empty.
  void ApplySearch();
  // Registers (caption "등록") or changes (any other caption) a user.
  void Button1Click();

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QPushButton* btnRefresh;
  // "검색": filters the list (ApplySearch).
  QLineEdit* edit_search;
  QLabel* Label3;
  QTableWidget* lvUser;
  QLineEdit* edit_id;
  QLineEdit* edit_pwd;
  QCheckBox* chk_use;
  QDateEdit* date_until;
  QLineEdit* edit_company_name;
  QLineEdit* edit_company_code;
  QLineEdit* edit_phone;
  QLineEdit* edit_email;
  QLineEdit* edit_company_address;
  QPushButton* Button1;

 protected:
  // Closing only minimises the window; the store stays open.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildLayout();
  void FormActivate();
  void lvUserClick();
  void lvUserSelectItem(int row);
  void lvUserKeyDown(int key);
  // Runs `step`; a store error is shown in the error box and ends the handler.
  template <class Step>
  void Guarded(Step&& step);
  // The error box for `error`: a store's error in Korean, naming the store
  // and the DATABASE setting (StoreErrorText); any other as it reads.
  void ShowError(const std::exception& error);
  // Records "users <command> <id>: done|failed" when a record is set.
  void RecordChange(const char* command, const std::string& user_id, bool done);

  std::string database_path_;
  std::unique_ptr<UserStore> store_;
  OperatorRecord record_;
};

}  // namespace tarn
