// TfrmAudit: "감사 기록" of Tarn_Server, a child window of the main frame
// beside 방 현황 that reads the program's audit trail: filters (기간 from
// and to, 방, ID, 주소 with a CIDR block, 종류 as a comma list), a page of
// events at a time (이전/다음), and "CSV 내보내기" of every event the filters
// match, written by the same code as `audit --format csv` (cells that could
// start a formula neutralised). Bad filter text is said in the window and
// reads nothing. Closing only hides it.
//
// UI thread only. Each read opens the trail for itself; the writer thread is
// never waited for.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ChildWindow.h"
#include "audit/AuditStore.h"

namespace tarn {

class TfrmAudit : public ChildWindow {
  Q_OBJECT

 public:
  // The table's columns, left to right.
  enum Column { kTime, kKind, kRoom, kAddress, kLogin, kActor, kDetail, kColumns };
  // Events on one page.
  static constexpr std::size_t kPageRows = 200;

  // Reads the trail at `location` (AUDIT_DATABASE as the program uses it).
  explicit TfrmAudit(std::string location, QWidget* parent = nullptr);

  // "조회": reads the first page the filters match.
  void Search();
  // "다음" and "이전": the next or the previous page.
  void NextPage();
  void PreviousPage();
  // Writes every event the filters match to `path` as CSV; false, with the
  // reason in lbl_status, when the filters are bad or the file or trail
  // cannot be used.
  bool ExportCsv(const QString& path);

  QLineEdit* edit_since;
  QLineEdit* edit_until;
  QLineEdit* edit_room;
  QLineEdit* edit_id;
  QLineEdit* edit_address;
  QLineEdit* edit_kind;
  QPushButton* btnSearch;
  QPushButton* btnPrevious;
  QPushButton* btnNext;
  QPushButton* btnExport;
  QTableWidget* lvAudit;
  // The page shown, or what was wrong.
  QLabel* lbl_status;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The filter the fields say; nothing, with the reason in lbl_status, when
  // a field cannot be read.
  std::optional<AuditFilter> ReadFilter();
  // Shows the page of events after row `after_id`.
  // The page of rows after `after` (time, row number; none: the first).
  void ShowPage(std::optional<std::pair<std::int64_t, std::int64_t>> after);
  // Asks for a file and exports to it.
  void ExportClick();

  const std::string location_;
  AuditFilter filter_;                 // the filter of the pages shown
  // Where each page up to the one shown started (after which row).
  std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> starts_;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_;  // the last row shown
  bool more_ = false;                  // a next page exists
};

}  // namespace tarn
