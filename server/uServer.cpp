#include "uServer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "audit/AuditEvent.h"
#include "qt/AuditSettings.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"
#include "ServerSettings.h"
#include "uConfig.h"

namespace tarn {

TFrmTarnServer::TFrmTarnServer(QWidget* parent)
    : ServiceWindow(ControlRelay::kPortSetting, ControlRelay::kDefaultPort, parent),
      mdiArea(new QMdiArea),
      actRooms(new QAction(QStringLiteral("방 현황(&R)"), this)),
      actAudit(new QAction(QStringLiteral("감사 기록(&A)"), this)),
      mnuWindow(new QMenu(QStringLiteral("창(&W)"), this)),
      actCascade(new QAction(QStringLiteral("계단식 배열(&C)"), this)),
      actTile(new QAction(QStringLiteral("바둑판식 배열(&T)"), this)),
      log_sink_(this, [this](const QString& line) { AddLogLine(line); }) {
  setObjectName("FrmTarnServer");
  setWindowTitle(QStringLiteral("원격서버"));
  // The desktop entry tarn-server.desktop (its StartupWMClass is the
  // program's name, which is the window class).
  QGuiApplication::setDesktopFileName(QStringLiteral("tarn-server"));
  mdiArea->setObjectName("mdiArea");
  actRooms->setObjectName("actRooms");
  QMenu* view_menu = menuBar()->addMenu(QStringLiteral("보기(&V)"));
  view_menu->addAction(actRooms);
  connect(actRooms, &QAction::triggered, this, &TFrmTarnServer::ShowRoomsWindow);
  actAudit->setObjectName("actAudit");
  view_menu->addAction(actAudit);
  connect(actAudit, &QAction::triggered, this, &TFrmTarnServer::ShowAuditWindow);
  mnuWindow->setObjectName("mnuWindow");
  actCascade->setObjectName("actCascade");
  actTile->setObjectName("actTile");
  menuBar()->addMenu(mnuWindow);
  connect(actCascade, &QAction::triggered, this, &TFrmTarnServer::Cascade);
  connect(actTile, &QAction::triggered, this, &TFrmTarnServer::Tile);
  connect(mnuWindow, &QMenu::aboutToShow, this, &TFrmTarnServer::UpdateWindowMenu);
  UpdateWindowMenu();
  resize(1104, 700);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  const RelayLimits limits = ReadRelayLimits();
  audit_ = OpenAuditTrail(QStringLiteral("SERVER_AUDIT_DATABASE"), "Tarn_Server",
                          ReadPortSetting(ControlRelay::kPortSetting, ControlRelay::kDefaultPort), &log_sink_);
  relay_ = std::make_unique<ControlRelay>(
      log_sink_, [this](const std::string& id, const std::string& password) { return CheckLogin(id, password); },
      limits, ReadCodePageSetting(), ReadLoginPolicy(), audit_.get());
  actAudit->setEnabled(audit_ != nullptr);  // AUDIT_DATABASE=off: no trail to read
  ReportLimitsInForce(limits);
  SetContent(mdiArea);
  WatchReloads(ServerReloadPlan(*relay_));
}

TFrmTarnServer::~TFrmTarnServer() {
  // Stop the relay while everything its threads use is still here.
  StopReloads();  // no reload once the relay goes
  relay_->FServer().SetDisconnectHandlerAttached(false);
  relay_.reset();
}

void TFrmTarnServer::AddChild(QMdiSubWindow* child) {
  mdiArea->addSubWindow(child);
  KeepInsideArea(child);
  WatchChild(child);
  child->show();
}

void TFrmTarnServer::WatchChild(QMdiSubWindow* child) {
  // Tab passes through the child's own controls only: the child itself,
  // taking focus, would hand it straight back to its content, and Tab
  // would never leave it.
  child->setFocusPolicy(Qt::NoFocus);
  connect(child, &QMdiSubWindow::windowStateChanged, this, [this](Qt::WindowStates before, Qt::WindowStates now) {
    if ((before ^ now) & Qt::WindowMinimized) {
      // After the area has placed the child its own way.
      QTimer::singleShot(0, this, &TFrmTarnServer::ArrangeMinimized);
    }
  });
}

void TFrmTarnServer::ArrangeMinimized() {
  // QRect's right and bottom are the last pixels inside, hence the added 1: in a viewport 1000
  // wide from 0, right is 999. Of three minimised children 400 wide, two stand at 0 and 400; the
  // third would end at 1200, so it starts the next row up.
  const QRect area = mdiArea->viewport()->rect();
  int x = area.left();
  int bottom = area.bottom() + 1;  // the row's lower edge
  int row_height = 0;
  for (QMdiSubWindow* child : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
    if (!child->isMinimized() || child->isHidden()) continue;
    const QSize size = child->size();
    if (x > area.left() && x + size.width() > area.right() + 1) {  // next row up
      x = area.left();
      // The next row rises by the tallest child of this one, so children of unequal height do not
      // overlap.
      bottom -= row_height;
      row_height = 0;
    }
    child->move(x, bottom - size.height());
    x += size.width();
    row_height = std::max(row_height, size.height());
  }
}

namespace {

// The size at which `child` shows its content whole: its least size, grown
// by what each scroll area inside it lacks to show its widget unscrolled.
QSize WholeSize(QMdiSubWindow* child) {
  QSize need = child->minimumSizeHint().expandedTo(child->minimumSize());
  for (const QScrollArea* scroll : child->findChildren<QScrollArea*>()) {
    if (!scroll->widget() || !scroll->isVisible()) continue;
    need = need.expandedTo(child->size() + scroll->widget()->minimumSizeHint() - scroll->viewport()->size());
  }
  return need;
}

// Splits `total` into one share per need, each its need and the rest
// shared equally; nullopt when the needs exceed `total`.
std::optional<std::vector<int>> Shares(const std::vector<int>& needs, int total) {
  int sum = 0;
  for (const int need : needs) sum += need;
  if (sum > total) return std::nullopt;
  std::vector<int> shares;
  const int count = static_cast<int>(needs.size());
  for (int i = 0; i < count; ++i) shares.push_back(needs[static_cast<std::size_t>(i)] + (total - sum) / count + (i < (total - sum) % count ? 1 : 0));
  return shares;
}

}  // namespace

void TFrmTarnServer::Cascade() {
  QList<QMdiSubWindow*> shown;
  for (QMdiSubWindow* child : mdiArea->subWindowList(QMdiArea::StackingOrder)) {
    if (child->isVisible() && !child->isMinimized()) shown << child;
  }
  if (shown.isEmpty()) return;
  const QRect area = mdiArea->viewport()->rect();
  // Each one a title bar lower right of the one before; all the same size,
  // three quarters of the area, so that each stays usable and every title
  // bar stays in sight.
  const int step = std::max(24, shown.first()->height() - shown.first()->contentsRect().height());
  const int steps = static_cast<int>(shown.size()) - 1;
  const QSize size(std::max(area.width() * 3 / 4, area.width() - steps * step),
                   std::max(area.height() * 3 / 4, area.height() - steps * step));
  for (int i = 0; i < shown.size(); ++i) {
    QMdiSubWindow* child = shown[i];
    if (child->isMaximized()) child->showNormal();
    // Larger where its content needs it to show whole, as far as the area goes.
    const QSize own = size.expandedTo(WholeSize(child)).boundedTo(area.size());
    const QPoint corner(std::min(i * step, std::max(0, area.width() - own.width())),
                        std::min(i * step, std::max(0, area.height() - own.height())));
    child->setGeometry(QRect(area.topLeft() + corner, own));
    child->raise();
  }
  mdiArea->setActiveSubWindow(shown.last());
}

void TFrmTarnServer::Tile() {
  QList<QMdiSubWindow*> shown;
  for (QMdiSubWindow* child : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
    if (child->isVisible() && !child->isMinimized()) shown << child;
  }
  if (shown.isEmpty()) return;
  for (QMdiSubWindow* child : shown) {
    if (child->isMaximized()) child->showNormal();
  }
  const QRect area = mdiArea->viewport()->rect();
  const int count = static_cast<int>(shown.size());
  std::vector<QSize> needs;
  for (QMdiSubWindow* child : shown) needs.push_back(WholeSize(child));
  const auto place = [&](int index, QRect cell) { shown[index]->setGeometry(cell.translated(area.topLeft())); };

  // A uniform grid, the squarest first.
  for (int columns = static_cast<int>(std::ceil(std::sqrt(count))); columns <= count; ++columns) {
    const int rows = (count + columns - 1) / columns;
    const QSize cell(area.width() / columns, area.height() / rows);
    bool fits = true;
    for (const QSize& need : needs) fits = fits && need.width() <= cell.width() && need.height() <= cell.height();
    if (!fits) continue;
    for (int i = 0; i < count; ++i) place(i, QRect(QPoint(i % columns * cell.width(), i / columns * cell.height()), cell));
    return;
  }
  std::vector<int> heights, widths;
  bool rows_fit = true, columns_fit = true;
  for (const QSize& need : needs) {
    heights.push_back(need.height());
    widths.push_back(need.width());
    rows_fit = rows_fit && need.width() <= area.width();
    columns_fit = columns_fit && need.height() <= area.height();
  }
  // One share each along the area's height (rows) or width (columns).
  const auto stack = [&](const std::vector<int>& shares, bool rows) {
    int offset = 0;
    for (int i = 0; i < count; ++i) {
      const int share = shares[static_cast<std::size_t>(i)];
      place(i, rows ? QRect(0, offset, area.width(), share) : QRect(offset, 0, share, area.height()));
      offset += share;
    }
  };
  if (const auto shares = Shares(heights, area.height()); shares && rows_fit) return stack(*shares, true);
  if (const auto shares = Shares(widths, area.width()); shares && columns_fit) return stack(*shares, false);
  // Nothing fits whole: equal full-width rows, the forms scroll.
  stack(*Shares(std::vector<int>(static_cast<std::size_t>(count), 0), area.height()), true);
}

void TFrmTarnServer::resizeEvent(QResizeEvent* event) {
  ServiceWindow::resizeEvent(event);
  QTimer::singleShot(0, this, &TFrmTarnServer::ArrangeMinimized);
}

void TFrmTarnServer::UpdateWindowMenu() {
  // Clearing deletes the child actions, which the menu owns, but only removes actCascade and
  // actTile, whose parent is the frame, so those two can be added again.
  mnuWindow->clear();
  mnuWindow->addAction(actCascade);
  mnuWindow->addAction(actTile);
  const QList<QMdiSubWindow*> children = mdiArea->subWindowList(QMdiArea::CreationOrder);
  if (!children.isEmpty()) mnuWindow->addSeparator();
  for (QMdiSubWindow* child : children) {
    QAction* action = mnuWindow->addAction(child->windowTitle());
    action->setCheckable(true);
    action->setChecked(child == mdiArea->activeSubWindow() && child->isVisible());
    // The QPointer goes null if the child is destroyed before its action is chosen.
    connect(action, &QAction::triggered, this, [this, child = QPointer<QMdiSubWindow>(child)] {
      if (child) BringForward(child);
    });
  }
}

void TFrmTarnServer::BringForward(QMdiSubWindow* child) {
  if (child->isMinimized() || child->isHidden()) child->showNormal();
  mdiArea->setActiveSubWindow(child);
  child->raise();
}

TfrmRooms* TFrmTarnServer::ShowRoomsWindow() {
  if (!frmRooms_) {
    // The relay goes before the frame's children: the window asks for the
    // rooms only while the relay is there.
    frmRooms_ = new TfrmRooms([this] { return relay_ ? relay_->RoomsInUse() : std::vector<RoomStatus>{}; }, Rates(),
                              [this](const QString& line) {
                                AddLogLine(line);
                                RecordOperatorAction(line.toStdString());
                              });
    connect(this, &ServiceWindow::RatesSampled, frmRooms_->view, &RoomView::RefreshIfShown);
    mdiArea->addSubWindow(frmRooms_);
    WatchChild(frmRooms_);
  }
  frmRooms_->showNormal();
  mdiArea->setActiveSubWindow(frmRooms_);
  return frmRooms_;
}

TfrmAudit* TFrmTarnServer::ShowAuditWindow() {
  if (!audit_) return nullptr;
  if (!frmAudit_) {
    frmAudit_ = new TfrmAudit(audit_->location());
    mdiArea->addSubWindow(frmAudit_);
    WatchChild(frmAudit_);
  }
  frmAudit_->showNormal();
  // Whole inside a small frame's area (1024x600): the table shrinks, the filters and buttons stay.
  const QRect area = mdiArea->viewport()->rect();
  frmAudit_->resize(frmAudit_->size().boundedTo(area.size()));
  if (!area.contains(frmAudit_->geometry())) frmAudit_->move(area.topLeft());
  mdiArea->setActiveSubWindow(frmAudit_);
  frmAudit_->Search();
  return frmAudit_;
}

void TFrmTarnServer::SetLogWindow(TfrmLog* log_window) {
  frmLog_ = log_window;
  LogMemo* memo = log_window->Memo1;
  memo->SetOtherLinesShown(Panel1->CheckBox1->isChecked());
  connect(Panel1->CheckBox1, &QCheckBox::toggled, memo, &LogMemo::SetOtherLinesShown);
}

void TFrmTarnServer::SetConfigWindow(QMdiSubWindow* config_window) {
  frmConfig_ = config_window;
  if (auto* config = qobject_cast<TfrmConfig*>(config_window)) {
    config->SetOperatorRecord([this](const std::string& detail) { RecordOperatorAction(detail); });
  }
}

void TFrmTarnServer::RecordOperatorAction(const std::string& detail) {
  if (relay_) relay_->RecordOperatorAction(WindowActor(), detail);
}

void TFrmTarnServer::SetUserStore(UserStore* store) { store_.store(store); }

bool TFrmTarnServer::CheckLogin(const std::string& id, const std::string& password) {
  // Login checks may run on relay threads while the UI thread sets the store, hence the atomic.
  // One load is both tested and used, so a change in between cannot turn the pointer null.
  UserStore* store = store_.load();
  // Throws rather than returning false, so that a missing store is not taken for a refused login.
  if (!store) throw ESQLite3Error("database is not connected.");
  return store->CheckLogin(id, password);
}

void TFrmTarnServer::AddLogLine(const QString& line) {
  if (frmLog_) frmLog_->AppendLine(line);
}

void TFrmTarnServer::BeforeStart() {
  if (frmConfig_) frmConfig_->close();  // closing a child window minimises it
}

void TFrmTarnServer::closeEvent(QCloseEvent* event) {
  if (!ConfirmClose()) {
    event->ignore();
    return;
  }
  SavePlacement(this, objectName());
  // From here on, connections that end run no leave processing.
  relay_->FServer().SetDisconnectHandlerAttached(false);
  try {
    relay_->FServer().SetActive(false);
  } catch (const std::exception&) {
    stopped_cleanly_ = false;
  }
  event->accept();
}

}  // namespace tarn
