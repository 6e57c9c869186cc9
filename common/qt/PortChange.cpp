/*
 * Moves a server to another port at the operator's request and puts failures into Korean.
 * ChangePort asks for consent, runs PortDialog and hands the entry to ApplyPortEntry, which checks
 * it before stopping the server, replaces the binding, stores the setting and starts again.
 * Failures travel as exceptions back to ChangePort, which shows ServiceErrorText in a box and
 * returns the shorter StopReason; an empty result means that the operator declined or that the
 * change went through.
 */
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
  const QString caption = QStringLiteral("변경할 포트입력하세요(") + QString::number(current) + ")";
  setWindowTitle(caption);
  lbl_caption->setObjectName("lbl_caption");
  lbl_caption->setText(caption);
  lbl_current->setObjectName("lbl_current");
  lbl_current->setText(QStringLiteral("서비스중인 포트: ") + QString::number(current));
  edit_port->setObjectName("edit_port");
  edit_port->setRange(0, 65535);
  // A current port outside the range is brought to its nearest end, so 70000 is offered as 65535,
  // though the caption still shows 70000.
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
  // A caption 400 pixels wide gives 400 * 3 / 2 + 120 = 720, unless the layout asks for more.
  setMinimumWidth(std::max(caption_width * 3 / 2 + 120, layout->sizeHint().width()));
}

QString PortDialog::Entry() const {
  edit_port->interpretText();  // what was typed, even before it was confirmed
  return QString::number(edit_port->value());
}

QString PortRangeText(long long port) { return QStringLiteral("포트 %1은(는) 0~65535 범위 밖입니다").arg(port); }

// Recognises errors by type and by the English wording of their message, so the patterns here must
// change along with those messages. Whatever is not recognised comes back with its text unchanged.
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
    // Only the two codes below have their own sentence, and only when the message names a port to
    // put in it.
    const int code = system->code().value();
    if (!port.isEmpty() && code == EADDRINUSE) {
      return QStringLiteral("포트 %1은(는) 다른 프로그램이 사용 중입니다").arg(port);
    }
    if (!port.isEmpty() && code == EACCES) {
      return QStringLiteral("포트 %1을(를) 열 권한이 없습니다").arg(port);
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

// Throws std::invalid_argument for an entry that is no number or out of range, with the server
// still untouched. After SetActive(false) nothing is rolled back: if the start at the end throws,
// the new binding and the stored setting remain.
void ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log) {
  const auto new_port = ReadPortText(entry.toStdString());
  if (!new_port) throw std::invalid_argument("'" + entry.toStdString() + "' is not a valid integer value");
  // Checked before anything is stopped: a port that can never be bound
  // leaves the service running where it is.
  if (*new_port < 0 || *new_port > 65535) throw std::invalid_argument(PortRangeText(*new_port).toStdString());
  ConnectionServer::CheckPort(*new_port);

  // Read before ClearBindings, since the log line below names the port that was stopped.
  const std::int32_t old_port = server.BindingPort();
  server.SetActive(false);
  log(std::to_string(old_port) + " 서비스 멈춤");
  server.ClearBindings();
  server.AddBinding(*new_port);
  WriteSetting(setting_name, QString::number(*new_port));
  log(std::to_string(server.BindingPort()) + " 서비스 포트 변경");
  // Starts the server whether or not it was active when the change began.
  server.SetActive(true);
  log(std::to_string(server.BindingPort()) + " 서비스 시작");
}

QString ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name, const ServiceLog& log) {
  // Read once, so that the question, the dialog and the Cancel case all speak of the same port.
  const std::int32_t current_port = server.BindingPort();
  const QString current = QString::number(current_port);
  const auto answer = QMessageBox::question(
      owner, QStringLiteral("확인창"),
      QStringLiteral("포트를 변경하시면 현재 서비스중인 경우 접속이 종료됩니다.\r\n계속 진행하시겠습니까?\r\n서비스중인 포트: ") +
          current,
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return {};

  try {
    PortDialog input(current_port, owner);
    const bool accepted = input.exec() == QDialog::Accepted;
    // Cancel does not skip the rest: ApplyPortEntry still runs, stopping the service and starting
    // it again on the same port.
    const QString entry = accepted ? input.Entry() : current;  // Cancel keeps the current port
    ApplyPortEntry(server, setting_name, entry, log);
  } catch (const std::exception& error) {
    QMessageBox::warning(owner, owner ? owner->window()->windowTitle() : QString(),
                         QStringLiteral("입력하신 포트가 정상적이지 않습니다.\r\n") + ServiceErrorText(error));
    // The message box has closed by now; the caller gets only the short reason, which is never
    // empty after a failure.
    return StopReason(error);
  }
  return {};
}

}  // namespace tarn
