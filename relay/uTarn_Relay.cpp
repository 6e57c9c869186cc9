#include "uTarn_Relay.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QVBoxLayout>

#include "PortChange.h"
#include "ServiceControl.h"
#include "Settings.h"

namespace tarn {
namespace {

constexpr char kPortSetting[] = "FILE_PORT";

}  // namespace

TfrmRelay::TfrmRelay(QWidget* parent)
    : QMainWindow(parent),
      Panel1(new TopStrip),
      Memo1(new QPlainTextEdit),
      Timer1(new QTimer(this)),
      address_display_(nullptr),
      log_sink_(this, [this](const QString& line) { AddLogLine(line); }) {
  setObjectName("frmRelay");
  setWindowTitle(QStringLiteral("파일 중계 서버"));

  auto* client = new QWidget;
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel1);
  layout->addWidget(Memo1, 1);
  setCentralWidget(client);

  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // 720 by 500 outside, at 192, 124.
  resize(720, 500);
  move(192, 124);

  address_display_ = new AddressDisplay(Panel1->lbl_server, Panel1->Button1, this);
  connect(Panel1->Button1, &QPushButton::clicked, this, &TfrmRelay::Button1Click);
  connect(Panel1->Button2, &QPushButton::clicked, this, &TfrmRelay::Button2Click);

  relay_ = std::make_unique<FileRelay>(log_sink_, ReadRelayLimits());

  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfrmRelay::Timer1Timer);
  Timer1->start();
}

TfrmRelay::~TfrmRelay() { relay_.reset(); }

void TfrmRelay::AddLogLine(const QString& line) {
  if (Panel1->CheckBox1->isChecked()) Memo1->appendPlainText(line);
}

void TfrmRelay::AppendServiceLine(const QString& line) { Memo1->appendPlainText(line); }

void TfrmRelay::Timer1Timer() {
  Timer1->stop();
  try {
    StartService(relay_->FServer(), kPortSetting, FileRelay::kDefaultPort,
                 [this](const std::string& line) { AppendServiceLine(QString::fromStdString(line)); });
  } catch (const std::exception& error) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(error.what()));
  }
}

void TfrmRelay::Button2Click() {
  ChangePort(this, relay_->FServer(), kPortSetting,
             [this](const std::string& line) { AppendServiceLine(QString::fromStdString(line)); });
}

void TfrmRelay::Button1Click() { address_display_->Button1Click(); }

void TfrmRelay::closeEvent(QCloseEvent* event) {
  try {
    relay_->FServer().SetActive(false);
  } catch (const std::exception&) {
    // The window closes all the same.
  }
  event->accept();
}

}  // namespace tarn
