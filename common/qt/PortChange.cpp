#include "qt/PortChange.h"

#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "qt/Settings.h"
#include "wire/CommaText.h"

namespace tarn {

PortDialog::PortDialog(std::int32_t current, QWidget* parent)
    : QDialog(parent),
      lbl_caption(new QLabel(this)),
      lbl_current(new QLabel(this)),
      edit_port(new QSpinBox(this)),
      buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setObjectName("PortDialog");
  const QString caption = QStringLiteral("변경할 포트를 입력하세요(") + QString::number(current) + ")";
  setWindowTitle(caption);
  lbl_caption->setObjectName("lbl_caption");
  lbl_caption->setText(caption);
  lbl_current->setObjectName("lbl_current");
  lbl_current->setText(QStringLiteral("서비스중인 포트: ") + QString::number(current));
  edit_port->setObjectName("edit_port");
  // Five digits may be typed: a number above 65535 is named as out of range
  // by the change, never cut to four digits while typing.
  edit_port->setRange(0, 99999);
  edit_port->setValue(std::clamp<std::int32_t>(current, 0, 65535));
  edit_port->setAccelerated(true);
  edit_port->selectAll();
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("확인"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("취소"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbl_caption);
  layout->addWidget(lbl_current);
  layout->addWidget(edit_port);
  layout->addWidget(buttons);
  // The caption whole in the title bar too, with room for its buttons; the
  // labels inside keep it readable wherever a window manager cuts it.
  const int caption_width = fontMetrics().horizontalAdvance(caption);
  setMinimumWidth(std::max(caption_width * 3 / 2 + 120, layout->sizeHint().width()));
}

QString PortDialog::Entry() const {
  edit_port->interpretText();  // what was typed, even before it was confirmed
  return QString::number(edit_port->value());
}

QString PortRangeText(long long port) { return QStringLiteral("포트 %1은(는) 0~65535 범위 밖입니다").arg(port); }

QString ServiceErrorText(const std::exception& error) {
  const QString text = QString::fromUtf8(error.what());
  if (dynamic_cast<const std::invalid_argument*>(&error)) {
    static const QRegularExpression kRange(QStringLiteral("^Port (-?[0-9]+) is outside the range 0 to 65535$"));
    if (const auto match = kRange.match(text); match.hasMatch()) return PortRangeText(match.captured(1).toLongLong());
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // A port that cannot be listened on: the port as the message names it.
    static const QRegularExpression kPort(QStringLiteral("port ([0-9]+)"));
    const auto match = kPort.match(text);
    const QString port = match.hasMatch() ? match.captured(1) : QString();
    const int code = system->code().value();
    if (!port.isEmpty() && code == EADDRINUSE) {
      return QStringLiteral("포트 %1은(는) 다른 프로그램이 사용 중입니다").arg(port);
    }
    if (!port.isEmpty() && code == EACCES) {
      return QStringLiteral("포트 %1을(를) 열 권한이 없습니다").arg(port);
    }
    if (!port.isEmpty()) {
      return QStringLiteral("포트 %1을(를) 열 수 없습니다: %2").arg(port, QString::fromStdString(system->code().message()));
    }
  }
  return text;
}

// Goes by the exception's type and code alone, without reading the message, so it gives a reason
// even where ServiceErrorText falls back to the original text.
QString StopReason(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (system->code().value() == EADDRINUSE) return QStringLiteral("포트 사용 중");
    if (system->code().value() == EACCES) return QStringLiteral("포트 권한 없음");
  }
  if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::out_of_range*>(&error)) {
    return QStringLiteral("잘못된 포트");
  }
  return QStringLiteral("시작 실패");
}

bool ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log) {
  const auto new_port = ReadPortText(entry.toStdString());
  if (!new_port) throw std::invalid_argument("'" + entry.toStdString() + "' is not a valid integer value");
  if (*new_port < 0 || *new_port > 65535) throw std::invalid_argument(PortRangeText(*new_port).toStdString());
  const std::int32_t old_port = server.BindingPort();
  if (server.IsActive() && *new_port == old_port) return false;  // already there: nobody is dropped for it

  // The new port is listened on before the old one is let go: a port that
  // cannot be used leaves the service, its connections and the settings
  // file as they were.
  ConnectionServer::Listener listener = server.OpenListener(*new_port);
  QString incomplete;
  try {
    server.SetActive(false);
  } catch (const std::runtime_error&) {
    // Inactive all the same; the threads left end on their own.
    incomplete = QStringLiteral("이전 접속 일부가 제시간에 끝나지 않았습니다. 곧 끝납니다.");
  }
  log(std::to_string(old_port) + " 서비스 멈춤");
  log(std::to_string(listener.port()) + " 서비스 포트 변경");
  server.Activate(std::move(listener));
  log(std::to_string(server.BindingPort()) + " 서비스 시작");
  // Stored once the new port serves, so the next start finds a port that works.
  try {
    WriteSetting(setting_name, QString::number(*new_port));
  } catch (const std::exception& error) {
    if (!incomplete.isEmpty()) incomplete += QStringLiteral("\r\n");
    incomplete += QStringLiteral("포트 %1에서 서비스 중이지만 설정 파일에 저장하지 못했습니다: 다음 시작은 이전 포트로 합니다.\r\n%2")
                      .arg(server.BindingPort())
                      .arg(QString::fromUtf8(error.what()));
  }
  if (!incomplete.isEmpty()) throw PortChangeIncomplete(incomplete.toStdString());
  return true;
}

QString PortChangeFailedLine(const QString& entry, const std::exception& error, bool serving, std::int32_t old_port) {
  const QString state =
      serving ? QStringLiteral("%1 포트 서비스 계속").arg(old_port) : QStringLiteral("서비스 멈춤 상태");
  return QStringLiteral("%1 서비스 포트 변경 실패: %2 (%3)").arg(entry, ServiceErrorText(error), state);
}

std::optional<QString> ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name,
                                  const ServiceLog& log) {
  const std::int32_t current_port = server.BindingPort();
  const QString current = QString::number(current_port);
  // A stopped service has no port in service: the question says which port it stopped on.
  const QString port_line = server.IsActive() ? QStringLiteral("서비스중인 포트: ") + current
                                              : QStringLiteral("멈춘 포트: ") + current + QStringLiteral(" (서비스 멈춤)");
  const auto answer = QMessageBox::question(
      owner, QStringLiteral("확인창"),
      QStringLiteral("포트를 변경하시면 현재 서비스중인 경우 접속이 종료됩니다.\r\n계속 진행하시겠습니까?\r\n") + port_line,
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return std::nullopt;

  PortDialog input(current_port, owner);
  if (input.exec() != QDialog::Accepted) return std::nullopt;  // 취소: nothing changes, nobody is dropped
  const QString entry = input.Entry();
  const QString title = owner ? owner->window()->windowTitle() : QString();
  try {
    if (!ApplyPortEntry(server, setting_name, entry, log)) return std::nullopt;
  } catch (const PortChangeIncomplete& error) {
    QMessageBox::warning(owner, title, QString::fromUtf8(error.what()));
    return QString();
  } catch (const std::exception& error) {
    const bool serving = server.IsActive();
    log(PortChangeFailedLine(entry, error, serving, current_port).toStdString());
    const QString where = serving ? QStringLiteral("서비스는 포트 %1에서 계속됩니다.").arg(current_port)
                                  : QStringLiteral("서비스는 멈춘 채입니다.");
    QMessageBox::warning(owner, title,
                         QStringLiteral("입력하신 포트가 정상적이지 않습니다.\r\n") + ServiceErrorText(error) +
                             QStringLiteral("\r\n") + where);
    return serving ? QString() : StopReason(error);
  }
  return QString();
}

}  // namespace tarn
