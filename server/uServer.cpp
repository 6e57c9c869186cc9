#include "uServer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "qt/ProgramConsole.h"
#include "qt/Settings.h"
#include "qt/WindowPlacement.h"
#include "ServerSettings.h"

namespace tarn {

ReloadPlan ServerReloadPlan(ControlRelay& relay) {
  ReloadPlan plan;
  plan.live_keys = ReloadableLimitSettings();
  plan.live_keys << QStringLiteral("LOGIN_FAILURE_LIMIT") << QStringLiteral("LOGIN_PENALTY_SECONDS")
                 << QStringLiteral("LOGIN_PENALTY_EXEMPT") << QStringLiteral("LOGIN_BLOCK_FAILURE_LIMIT")
                 << QStringLiteral("REQUIRE_LOGIN");
  plan.restart_keys = {QStringLiteral("DATABASE"),        QStringLiteral("DATABASE_TIMEOUT"),
                       QStringLiteral("CODE_PAGE"),       QStringLiteral("LISTEN_ADDRESS"),
                       QStringLiteral("IPV6_PREFIX_LENGTH"), QStringLiteral("METRICS_ADDRESS"),
                       QStringLiteral("SERVER_METRICS_ADDRESS"), QStringLiteral("LOGIN_SUCCESSES_PER_MINUTE"),
                       QStringLiteral("LOGIN_SHARE_IPV4_PREFIXES"), QStringLiteral("LOGIN_SHARE_IPV6_PREFIXES")};
  plan.restart_keys += ConsoleSettingNames(QStringLiteral("SERVER_CONSOLE_ADDRESS"));
  plan.port_setting = QString::fromLatin1(ControlRelay::kPortSetting);
  plan.default_port = ControlRelay::kDefaultPort;
  plan.apply = [&relay] {
    const RelayLimits limits = ReadRelayLimits();
    const LoginPolicy policy = ReadLoginPolicy();
    relay.ApplySettings(limits, policy);
  };
  return plan;
}

TFrmTarnServer::TFrmTarnServer(QWidget* parent)
    : ServiceWindow(ControlRelay::kPortSetting, ControlRelay::kDefaultPort, parent),
      mdiArea(new QMdiArea),
      actRooms(new QAction(QStringLiteral("방 현황(&R)"), this)),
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
  mnuWindow->setObjectName("mnuWindow");
  actCascade->setObjectName("actCascade");
  actTile->setObjectName("actTile");
  menuBar()->addMenu(mnuWindow);
  connect(actCascade, &QAction::triggered, this, &TFrmTarnServer::Cascade);
  connect(actTile, &QAction::triggered, mdiArea, &QMdiArea::tileSubWindows);
  connect(mnuWindow, &QMenu::aboutToShow, this, &TFrmTarnServer::UpdateWindowMenu);
  UpdateWindowMenu();
  resize(1104, 700);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  const RelayLimits limits = ReadRelayLimits();
  relay_ = std::make_unique<ControlRelay>(
      log_sink_, [this](const std::string& id, const std::string& password) { return CheckLogin(id, password); },
      limits, ReadCodePageSetting(), ReadLoginPolicy());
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
  connect(child, &QMdiSubWindow::windowStateChanged, this, [this](Qt::WindowStates before, Qt::WindowStates now) {
    if ((before ^ now) & Qt::WindowMinimized) {
      // After the area has placed the child its own way.
      QTimer::singleShot(0, this, &TFrmTarnServer::ArrangeMinimized);
    }
  });
}

void TFrmTarnServer::ArrangeMinimized() {
  const QRect area = mdiArea->viewport()->rect();
  int x = area.left();
  int bottom = area.bottom() + 1;  // the row's lower edge
  int row_height = 0;
  for (QMdiSubWindow* child : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
    if (!child->isMinimized() || child->isHidden()) continue;
    const QSize size = child->size();
    if (x > area.left() && x + size.width() > area.right() + 1) {  // next row up
      x = area.left();
      bottom -= row_height;
      row_height = 0;
    }
    child->move(x, bottom - size.height());
    x += size.width();
    row_height = std::max(row_height, size.height());
  }
}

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
    const QPoint corner(std::min(i * step, std::max(0, area.width() - size.width())),
                        std::min(i * step, std::max(0, area.height() - size.height())));
    child->setGeometry(QRect(area.topLeft() + corner, size.boundedTo(area.size())));
    child->raise();
  }
  mdiArea->setActiveSubWindow(shown.last());
}

void TFrmTarnServer::resizeEvent(QResizeEvent* event) {
  ServiceWindow::resizeEvent(event);
  QTimer::singleShot(0, this, &TFrmTarnServer::ArrangeMinimized);
}

void TFrmTarnServer::UpdateWindowMenu() {
  mnuWindow->clear();
  mnuWindow->addAction(actCascade);
  mnuWindow->addAction(actTile);
  const QList<QMdiSubWindow*> children = mdiArea->subWindowList(QMdiArea::CreationOrder);
  if (!children.isEmpty()) mnuWindow->addSeparator();
  for (QMdiSubWindow* child : children) {
    QAction* action = mnuWindow->addAction(child->windowTitle());
    action->setCheckable(true);
    action->setChecked(child == mdiArea->activeSubWindow() && child->isVisible());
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
    frmRooms_ = new TfrmRooms([this] { return relay_ ? relay_->RoomsInUse() : std::vector<RoomStatus>{}; },
                              [this](const QString& line) { AddLogLine(line); });
    mdiArea->addSubWindow(frmRooms_);
    WatchChild(frmRooms_);
  }
  frmRooms_->showNormal();
  mdiArea->setActiveSubWindow(frmRooms_);
  return frmRooms_;
}

void TFrmTarnServer::SetLogWindow(TfrmLog* log_window) {
  frmLog_ = log_window;
  LogMemo* memo = log_window->Memo1;
  memo->SetOtherLinesShown(Panel1->CheckBox1->isChecked());
  connect(Panel1->CheckBox1, &QCheckBox::toggled, memo, &LogMemo::SetOtherLinesShown);
}

void TFrmTarnServer::SetConfigWindow(QMdiSubWindow* config_window) { frmConfig_ = config_window; }

void TFrmTarnServer::SetUserStore(UserStore* store) { store_.store(store); }

bool TFrmTarnServer::CheckLogin(const std::string& id, const std::string& password) {
  UserStore* store = store_.load();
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
