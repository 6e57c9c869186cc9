#include "uServer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>

#include "ServerSettings.h"
#include "Settings.h"
#include "WindowPlacement.h"

namespace tarn {

TFrmTarnServer::TFrmTarnServer(QWidget* parent)
    : ServiceWindow(ControlRelay::kPortSetting, ControlRelay::kDefaultPort, parent),
      mdiArea(new QMdiArea),
      actRooms(new QAction(QStringLiteral("방 현황"), this)),
      log_sink_(this, [this](const QString& line) { AddLogLine(line); }) {
  setObjectName("FrmTarnServer");
  setWindowTitle(QStringLiteral("원격서버"));
  mdiArea->setObjectName("mdiArea");
  actRooms->setObjectName("actRooms");
  QMenu* view_menu = menuBar()->addMenu(QStringLiteral("보기(&V)"));
  view_menu->addAction(actRooms);
  connect(actRooms, &QAction::triggered, this, &TFrmTarnServer::ShowRoomsWindow);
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
}

TFrmTarnServer::~TFrmTarnServer() {
  // Stop the relay while everything its threads use is still here.
  relay_->FServer().SetDisconnectHandlerAttached(false);
  relay_.reset();
}

void TFrmTarnServer::AddChild(QMdiSubWindow* child) {
  mdiArea->addSubWindow(child);
  KeepInsideArea(child);
  child->show();
}

TfrmRooms* TFrmTarnServer::ShowRoomsWindow() {
  if (!frmRooms_) {
    // The relay goes before the frame's children: the window asks for the
    // rooms only while the relay is there.
    frmRooms_ = new TfrmRooms([this] { return relay_ ? relay_->RoomsInUse() : std::vector<RoomStatus>{}; });
    mdiArea->addSubWindow(frmRooms_);
  }
  frmRooms_->showNormal();
  mdiArea->setActiveSubWindow(frmRooms_);
  return frmRooms_;
}

void TFrmTarnServer::SetLogWindow(TfrmLog* log_window) { frmLog_ = log_window; }

void TFrmTarnServer::SetConfigWindow(QMdiSubWindow* config_window) { frmConfig_ = config_window; }

void TFrmTarnServer::SetUserStore(UserStore* store) { store_.store(store); }

bool TFrmTarnServer::CheckLogin(const std::string& id, const std::string& password) {
  UserStore* store = store_.load();
  if (!store) throw ESQLite3Error("database is not connected.");
  return store->CheckLogin(id, password);
}

void TFrmTarnServer::AddLogLine(const QString& line) {
  if (Panel1->CheckBox1->isChecked() && frmLog_) frmLog_->AppendLine(line);
}

void TFrmTarnServer::BeforeStart() {
  if (frmConfig_) frmConfig_->close();  // closing a child window minimises it
}

void TFrmTarnServer::closeEvent(QCloseEvent* event) {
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
