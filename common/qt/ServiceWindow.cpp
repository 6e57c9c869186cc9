/*
 * Starts the relay's service from a main window, changes its port and reloads its settings. The
 * derived window calls SetContent, which lays out the page and starts Timer1 and the status bar; a
 * second later Timer1Timer binds the port and shows the outcome. A refresh of the status bar goes
 * through Figures, which samples rates_ and then announces it, so the bar and a room view draw
 * from the same sample. The start and the port change report through ShowServiceState, which asks
 * the server itself whether it listens.
 */
#include "qt/ServiceWindow.h"

#include <QMessageBox>
#include <QVBoxLayout>
#include <string>
#include <utility>

#include "qt/PortChange.h"
#include "qt/ServiceControl.h"
#include "qt/WindowPlacement.h"

namespace tarn {

// The status bar's callback reaches Server() and RoomsInUse(), which are pure virtual here, so it
// must not run before the derived window is built. That is why StatusBar1->Start() waits for
// SetContent.
ServiceWindow::ServiceWindow(QString port_setting, std::int32_t default_port, QWidget* parent)
    : QMainWindow(parent),
      Panel1(new TopStrip),
      Timer1(new QTimer(this)),
      StatusBar1(new RelayStatusBar([this] { return Figures(); })),
      port_setting_(std::move(port_setting)),
      default_port_(default_port),
      address_display_(new AddressDisplay(Panel1->lbl_server, Panel1->Button1, this)) {
  connect(Panel1->Button1, &QPushButton::clicked, this, &ServiceWindow::Button1Click);
  connect(Panel1->Button2, &QPushButton::clicked, this, &ServiceWindow::Button2Click);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &ServiceWindow::Timer1Timer);
  setStatusBar(StatusBar1);
}

void ServiceWindow::SetContent(QWidget* content) {
  auto* client = new QWidget;
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel1);
  layout->addWidget(content, 1);
  setCentralWidget(client);
  // Where the operator left it, else where the window put itself; inside
  // the screen either way.
  RestorePlacement(this, objectName());
  if (AnotherInstanceHolds(objectName())) OffsetFromFirstInstance(this);  // never exactly over the first
  Timer1->start();
  StatusBar1->Start();
}

RelayFigures ServiceWindow::Figures() {
  const std::vector<RoomStatus> rooms = RoomsInUse();  // a copy: no lock from here on
  rates_.Sample(RoomRates::Clock::now(), rooms);
  // Slots connected directly run inside this emit and read rates_, so the sample has to be taken
  // before it.
  emit RatesSampled();
  return RelayFigures{.connections = Server().Connections(),
                      .rooms = rooms.size(),
                      .hosts_up = rates_.HostsUp(),
                      .viewers_down = rates_.ViewersDown()};
}

void ServiceWindow::Timer1Timer() {
  // Timer1 repeats every 1000 ms. It stops before anything else because the error box below runs
  // its own event loop, where another tick would start the service again.
  Timer1->stop();
  BeforeStart();
  QString reason;
  try {
    StartService(Server(), port_setting_, default_port_, ServiceLineLog());
  } catch (const std::exception& error) {
    reason = StopReason(error);
    // The start line is already there: the log says the service did not start.
    ServiceLine(QStringLiteral("%1 포트 서비스 시작 실패: %2").arg(Server().BindingPort()).arg(ServiceErrorText(error)));
    ShowServiceState(reason);  // in sight before the box waits for the operator
    QMessageBox::critical(this, windowTitle(), ServiceErrorText(error));
  }
  ShowServiceState(reason);
}

void ServiceWindow::Button2Click() {
  // Nothing tried (No, 취소): the status bar keeps what it says, the trail records nothing.
  const std::int32_t old_port = Server().BindingPort();
  if (const auto reason = ChangePort(this, Server(), port_setting_, ServiceLineLog())) {
    const std::int32_t port = Server().BindingPort();
    // Going from 7000 to 7001 records "port change 7000 -> 7001"; when the server still holds 7000
    // afterwards, the entry is "port change from 7000: failed".
    RecordOperatorAction(port != old_port ? "port change " + std::to_string(old_port) + " -> " + std::to_string(port)
                                          : "port change from " + std::to_string(old_port) + ": failed");
    ShowServiceState(*reason);
  }
}

bool ServiceWindow::ConfirmClose() {
  const std::size_t sessions = Server().Connections();
  if (sessions == 0) return true;
  const auto answer = QMessageBox::question(
      this, QStringLiteral("확인창"),
      QStringLiteral("접속 중인 세션 %1개가 모두 끊깁니다.\r\n프로그램을 종료하시겠습니까?").arg(sessions),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  return answer == QMessageBox::Yes;
}

void ServiceWindow::ShowServiceState(const QString& reason) {
  ConnectionServer& server = Server();
  if (server.IsActive()) {
    StatusBar1->ShowServing(server.BindingPort());
  } else {
    StatusBar1->ShowStopped(reason);
  }
}

ServiceLog ServiceWindow::ServiceLineLog() {
  return [this](const std::string& line) { ServiceLine(QString::fromStdString(line)); };
}

void ServiceWindow::Button1Click() { address_display_->Button1Click(); }

void ServiceWindow::WatchReloads(ReloadPlan plan) {
  // Created before hangup_, whose callback dereferences it.
  settings_reload_ = std::make_unique<SettingsReload>(
      std::move(plan), [this] { return Server().BindingPort(); },
      [this](const std::string& line) { ServiceLine(QString::fromStdString(line)); });
  hangup_ = std::make_unique<HangupWatch>([this] { settings_reload_->Reload(); });
}

void ServiceWindow::StopReloads() {
  // The watch goes before the reload that its callback uses. Resetting an empty pointer does
  // nothing, so a second call has no effect.
  hangup_.reset();
  settings_reload_.reset();
}

}  // namespace tarn
