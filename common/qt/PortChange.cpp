#include "PortChange.h"

#include <QInputDialog>
#include <QMessageBox>
#include <stdexcept>

#include "CommaText.h"
#include "Settings.h"

namespace tarn {

void ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log) {
  const auto new_port = ReadPortText(entry.toStdString());
  if (!new_port) throw std::invalid_argument("'" + entry.toStdString() + "' is not a valid integer value");
  // Checked before anything is stopped: a port that can never be bound
  // leaves the service running where it is.
  ConnectionServer::CheckPort(*new_port);

  const std::int32_t old_port = server.BindingPort();
  server.SetActive(false);
  log(std::to_string(old_port) + " 서비스 멈춤");
  server.ClearBindings();
  server.AddBinding(*new_port);
  WriteSetting(setting_name, QString::number(*new_port));
  log(std::to_string(server.BindingPort()) + " 서비스 포트 변경");
  server.SetActive(true);
  log(std::to_string(server.BindingPort()) + " 서비스 시작");
}

void ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name, const ServiceLog& log) {
  const QString current = QString::number(server.BindingPort());
  const auto answer = QMessageBox::question(
      owner, QStringLiteral("확인창"),
      QStringLiteral("포트를 변경하시면 현재 서비스중인 경우 접속이 종료됩니다.\r\n계속 진행하시겠습니까?\r\n서비스중인 포트: ") +
          current,
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;

  try {
    QInputDialog input(owner);
    input.setWindowTitle(QStringLiteral("변경할 포트입력하세요(") + current + ")");
    input.setInputMode(QInputDialog::TextInput);
    input.setTextValue(current);
    // Wide enough for its caption, which a window manager would cut short.
    input.setMinimumWidth(input.fontMetrics().horizontalAdvance(input.windowTitle()) + 160);
    const bool accepted = input.exec() == QDialog::Accepted;
    const QString entry = accepted ? input.textValue() : current;  // Cancel keeps the default text
    ApplyPortEntry(server, setting_name, entry, log);
  } catch (const std::exception& error) {
    QMessageBox::warning(owner, QString(),
                         QStringLiteral("입력하신 포트가 정상적이지 않습니다.\r\n") + QString::fromUtf8(error.what()));
  }
}

}  // namespace tarn
