#include "uAudit.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <fstream>

#include "audit/AuditCommand.h"
#include "audit/AuditEvent.h"
#include "audit/AuditReport.h"

namespace tarn {
namespace {

QLineEdit* MakeFilter(QWidget* parent, QGridLayout* grid, int row, int column, const QString& caption,
                      const char* name, const QString& hint) {
  auto* label = new QLabel(caption, parent);
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setPlaceholderText(hint);
  label->setBuddy(edit);
  grid->addWidget(label, row, column * 2);
  grid->addWidget(edit, row, column * 2 + 1);
  return edit;
}

// The room or the port as a cell: empty for none.
QString NumberCell(std::int64_t value) { return value ? QString::number(value) : QString(); }

}  // namespace

TfrmAudit::TfrmAudit(std::string location, QWidget* parent) : ChildWindow(parent), location_(std::move(location)) {
  setObjectName("frmAudit");
  setWindowTitle(QStringLiteral("감사 기록"));
  auto* content = new QWidget;
  auto* grid = new QGridLayout;
  edit_since = MakeFilter(content, grid, 0, 0, QStringLiteral("시작"), "edit_since", QStringLiteral("2027-01-05 14:00"));
  edit_until = MakeFilter(content, grid, 0, 1, QStringLiteral("끝"), "edit_until", QStringLiteral("2027-01-05 15:00"));
  edit_room = MakeFilter(content, grid, 0, 2, QStringLiteral("방"), "edit_room", QStringLiteral("1~100"));
  edit_id = MakeFilter(content, grid, 1, 0, QStringLiteral("ID"), "edit_id", QStringLiteral("로그인 ID"));
  edit_address = MakeFilter(content, grid, 1, 1, QStringLiteral("주소"), "edit_address", QStringLiteral("10.0.0.0/8"));
  edit_kind = MakeFilter(content, grid, 1, 2, QStringLiteral("종류"), "edit_kind", QStringLiteral("join,leave"));
  btnSearch = new QPushButton(QStringLiteral("조회"), content);
  btnSearch->setObjectName("btnSearch");
  btnSearch->setDefault(true);
  grid->addWidget(btnSearch, 0, 6, 2, 1);

  lvAudit = new QTableWidget(0, kColumns, content);
  lvAudit->setObjectName("lvAudit");
  lvAudit->setHorizontalHeaderLabels({QStringLiteral("시각"), QStringLiteral("종류"), QStringLiteral("방"),
                                      QStringLiteral("주소"), QStringLiteral("로그인 ID"), QStringLiteral("행위자"),
                                      QStringLiteral("내용")});
  lvAudit->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvAudit->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvAudit->verticalHeader()->hide();
  lvAudit->horizontalHeader()->setStretchLastSection(true);
  lvAudit->setTabKeyNavigation(false);

  btnPrevious = new QPushButton(QStringLiteral("이전"), content);
  btnPrevious->setObjectName("btnPrevious");
  btnNext = new QPushButton(QStringLiteral("다음"), content);
  btnNext->setObjectName("btnNext");
  btnExport = new QPushButton(QStringLiteral("CSV 내보내기"), content);
  btnExport->setObjectName("btnExport");
  lbl_status = new QLabel(content);
  lbl_status->setObjectName("lbl_status");
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(btnPrevious);
  bottom->addWidget(btnNext);
  bottom->addWidget(lbl_status, 1);
  bottom->addWidget(btnExport);

  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(grid);
  layout->addWidget(lvAudit, 1);
  layout->addLayout(bottom);
  setWidget(content);
  resize(900, 420);  // inside a 1024x600 frame

  for (QLineEdit* edit : {edit_since, edit_until, edit_room, edit_id, edit_address, edit_kind}) {
    connect(edit, &QLineEdit::returnPressed, this, &TfrmAudit::Search);
  }
  connect(btnSearch, &QPushButton::clicked, this, &TfrmAudit::Search);
  connect(btnNext, &QPushButton::clicked, this, &TfrmAudit::NextPage);
  connect(btnPrevious, &QPushButton::clicked, this, &TfrmAudit::PreviousPage);
  connect(btnExport, &QPushButton::clicked, this, &TfrmAudit::ExportClick);
  btnPrevious->setEnabled(false);
  btnNext->setEnabled(false);
}

std::optional<AuditFilter> TfrmAudit::ReadFilter() {
  std::vector<std::string> args;
  const std::pair<const char*, QLineEdit*> fields[] = {{"--since", edit_since}, {"--until", edit_until},
                                                       {"--room", edit_room},   {"--id", edit_id},
                                                       {"--address", edit_address}, {"--kind", edit_kind}};
  for (const auto& [option, edit] : fields) {
    const QString text = edit->text().trimmed();
    if (!text.isEmpty()) args.insert(args.end(), {option, text.toStdString()});
  }
  std::string problem;
  auto filter = ReadAuditFilter(args, problem);
  if (!filter) lbl_status->setText(QStringLiteral("조건을 읽을 수 없습니다: ") + QString::fromStdString(problem));
  return filter;
}

void TfrmAudit::Search() {
  const auto filter = ReadFilter();
  if (!filter) return;
  filter_ = *filter;
  starts_.clear();
  ShowPage(std::nullopt);
}

void TfrmAudit::NextPage() {
  if (more_) ShowPage(last_);
}

void TfrmAudit::PreviousPage() {
  if (starts_.size() < 2) return;
  starts_.pop_back();
  const auto after = starts_.back();
  starts_.pop_back();
  ShowPage(after);
}

void TfrmAudit::ShowPage(std::optional<std::pair<std::int64_t, std::int64_t>> after) {
  AuditFilter page = filter_;
  page.after = after;
  page.limit = kPageRows + 1;  // one more tells whether a next page exists
  std::vector<AuditRow> rows;
  try {
    OpenAuditStore(location_)->Query(page, [&](const AuditRow& row) {
      rows.push_back(row);
      return true;
    });
  } catch (const std::exception& error) {
    lbl_status->setText(QStringLiteral("감사 기록을 읽을 수 없습니다: ") + QString::fromUtf8(error.what()));
    return;
  }
  more_ = rows.size() > kPageRows;
  if (more_) rows.pop_back();
  starts_.push_back(after);
  lvAudit->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const AuditEvent& event = rows[static_cast<std::size_t>(i)].event;
    const QString address = event.address.empty() ? QString()
                                                   : QString::fromStdString(event.address) +
                                                         (event.port ? ":" + QString::number(event.port) : QString());
    const QString cells[kColumns] = {QString::fromStdString(FormatAuditTime(event.time_us)),
                                     QString::fromUtf8(AuditKindName(event.kind)),
                                     NumberCell(event.room),
                                     address,
                                     QString::fromStdString(event.login_id),
                                     QString::fromStdString(event.actor),
                                     QString::fromStdString(event.detail)};
    for (int column = 0; column < kColumns; ++column) lvAudit->setItem(i, column, new QTableWidgetItem(cells[column]));
  }
  if (!rows.empty()) last_ = std::make_pair(rows.back().event.time_us, rows.back().id);
  lvAudit->resizeColumnsToContents();
  btnPrevious->setEnabled(starts_.size() > 1);
  btnNext->setEnabled(more_);
  lbl_status->setText(QStringLiteral("%1 쪽, %2건").arg(starts_.size()).arg(rows.size()));
}

bool TfrmAudit::ExportCsv(const QString& path) {
  const auto filter = ReadFilter();
  if (!filter) return false;
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!out) {
    lbl_status->setText(QStringLiteral("파일 %1을(를) 쓸 수 없습니다.").arg(path));
    return false;
  }
  std::size_t written = 0;
  try {
    EventWriter writer(out, AuditFormat::kCsv);
    OpenAuditStore(location_)->Query(*filter, [&](const AuditRow& row) {
      writer.Write(row);
      ++written;
      return true;
    });
    writer.Flush();
  } catch (const std::exception& error) {
    lbl_status->setText(QStringLiteral("감사 기록을 읽을 수 없습니다: ") + QString::fromUtf8(error.what()));
    return false;
  }
  out.close();
  if (!out) {
    lbl_status->setText(QStringLiteral("파일 %1을(를) 쓸 수 없습니다.").arg(path));
    return false;
  }
  lbl_status->setText(QStringLiteral("%1건을 %2에 내보냈습니다.").arg(written).arg(path));
  return true;
}

void TfrmAudit::ExportClick() {
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("CSV 내보내기"), QStringLiteral("audit.csv"),
                                                    QStringLiteral("CSV (*.csv)"));
  if (!path.isEmpty()) ExportCsv(path);
}

void TfrmAudit::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tarn
