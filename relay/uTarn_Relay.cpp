#include "uTarn_Relay.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QVBoxLayout>

#include "audit/AuditEvent.h"
#include "qt/AuditSettings.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"

namespace tarn {

TfrmRelay::TfrmRelay(QWidget* parent)
    : ServiceWindow(FileRelay::kPortSetting, FileRelay::kDefaultPort, parent),
      Memo1(new LogMemo),
      actRooms(new QAction(QStringLiteral("방 현황(&R)"), this)),
      log_sink_(this, [this](const QString& line) { AddLogLine(line); }) {
  setObjectName("frmRelay");
  setWindowTitle(QStringLiteral("파일 중계 서버"));
  // The desktop entry tarn-relay.desktop (its StartupWMClass is the
  // program's name, which is the window class).
  QGuiApplication::setDesktopFileName(QStringLiteral("tarn-relay"));
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  connect(Panel1->CheckBox1, &QCheckBox::toggled, Memo1, &LogMemo::SetOtherLinesShown);
  actRooms->setObjectName("actRooms");
  menuBar()->addMenu(QStringLiteral("보기(&V)"))->addAction(actRooms);
  connect(actRooms, &QAction::triggered, this, &TfrmRelay::ShowRoomsWindow);
  // 720 by 500 outside, at 192, 124.
  resize(720, 500);
  move(192, 124);
  const RelayLimits limits = ReadRelayLimits();
  audit_ = OpenAuditTrail(QStringLiteral("FILE_AUDIT_DATABASE"), "Tarn_Relay",
                          ReadPortSetting(FileRelay::kPortSetting, FileRelay::kDefaultPort), &log_sink_);
  relay_ = std::make_unique<FileRelay>(log_sink_, limits, audit_.get());
  ReportLimitsInForce(limits);
  SetContent(Memo1);
  WatchReloads(RelayReloadPlan(*relay_));
}

TfrmRelay::~TfrmRelay() {
  StopReloads();  // no reload once the relay goes
  // From here on relay_ is null, so Server() and RoomCount(), which dereference it, must not be
  // called.
  relay_.reset();
}

void TfrmRelay::AddLogLine(const QString& line) { Memo1->AppendLine(line); }

void TfrmRelay::RecordOperatorAction(const std::string& detail) {
  if (relay_) relay_->RecordOperatorAction(WindowActor(), detail);
}

void TfrmRelay::AppendServiceLine(const QString& line) { Memo1->AppendLine(line, LogMemo::LineKind::kAlways); }

RoomView* TfrmRelay::ShowRoomsWindow() {
  if (!frmRooms_) {
    frmRooms_ = new QWidget(this, Qt::Window);
    frmRooms_->setObjectName("frmRooms");
    frmRooms_->setWindowTitle(QStringLiteral("방 현황"));
    // The operator's action stands in the log whatever CheckBox1 shows.
    rooms_view_ = new RoomView([this] { return relay_ ? relay_->RoomsInUse() : std::vector<RoomStatus>{}; }, Rates(),
                               [this](const QString& line) {
                                 AppendServiceLine(line);
                                 RecordOperatorAction(line.toStdString());
                               });
    connect(this, &ServiceWindow::RatesSampled, rooms_view_, &RoomView::RefreshIfShown);
    auto* layout = new QVBoxLayout(frmRooms_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rooms_view_);
    frmRooms_->resize(760, 260);
  }
  frmRooms_->show();
  frmRooms_->raise();
  frmRooms_->activateWindow();
  return rooms_view_;
}

void TfrmRelay::closeEvent(QCloseEvent* event) {
  if (!ConfirmClose()) {
    event->ignore();
    return;
  }
  SavePlacement(this, objectName());
  if (frmRooms_) frmRooms_->close();
  try {
    relay_->FServer().SetActive(false);
  } catch (const std::exception&) {
    // The window closes all the same.
  }
  event->accept();
}

}  // namespace tarn
