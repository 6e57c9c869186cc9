#include "uServer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "PortChange.h"
#include "ServiceControl.h"
#include "Settings.h"

namespace tarn {
namespace {

constexpr char kPortSetting[] = "SERVER_PORT";


}  // namespace

TFrmTarnServer::TFrmTarnServer(QWidget* parent)
    : QMainWindow(parent),
      Panel1(new TopStrip),
      mdiArea(new QMdiArea),
      Timer1(new QTimer(this)),
      address_display_(nullptr),
      log_sink_(this, [this](const QString& line) { AddLogLine(line); }) {
  setObjectName("FrmTarnServer");
  setWindowTitle(QStringLiteral("원격서버"));

  auto* client = new QWidget;
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel1);
  layout->addWidget(mdiArea, 1);
  setCentralWidget(client);
  mdiArea->setObjectName("mdiArea");

  resize(1104, 700);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  address_display_ = new AddressDisplay(Panel1->lbl_server, Panel1->Button1, this);
  connect(Panel1->Button1, &QPushButton::clicked, this, &TFrmTarnServer::Button1Click);
  connect(Panel1->Button2, &QPushButton::clicked, this, &TFrmTarnServer::Button2Click);

  relay_ = std::make_unique<ControlRelay>(
      log_sink_, [this](const std::string& id, const std::string& password) { return CheckLogin(id, password); },
      ReadRelayLimits(), ReadCodePageSetting());

  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TFrmTarnServer::Timer1Timer);
  Timer1->start();
}

TFrmTarnServer::~TFrmTarnServer() {
  // Stop the relay while everything its threads use is still here.
  relay_->FServer().SetDisconnectHandlerAttached(false);
  relay_.reset();
}

void TFrmTarnServer::AddChild(QMdiSubWindow* child) {
  mdiArea->addSubWindow(child);
  child->show();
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

void TFrmTarnServer::Timer1Timer() {
  Timer1->stop();
  if (frmConfig_) frmConfig_->close();  // closing a child window minimises it
  try {
    StartService(relay_->FServer(), kPortSetting, ControlRelay::kDefaultPort,
                 [this](const std::string& line) { AddLogLine(QString::fromStdString(line)); });
  } catch (const std::exception& error) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(error.what()));
  }
}

void TFrmTarnServer::Button2Click() {
  ChangePort(this, relay_->FServer(), kPortSetting,
             [this](const std::string& line) { AddLogLine(QString::fromStdString(line)); });
}

void TFrmTarnServer::Button1Click() { address_display_->Button1Click(); }

void TFrmTarnServer::closeEvent(QCloseEvent* event) {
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
