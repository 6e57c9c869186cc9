// The port change behind each main window's "서비스 포트변경" button, and
// the words the windows use for a service that failed to start.
//
// UI thread only.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QSpinBox>
#include <QString>
#include <QWidget>
#include <exception>

#include "net/ConnectionServer.h"
#include "qt/ServiceControl.h"

namespace tarn {

// The port box: caption "변경할 포트입력하세요(<current>)", the same text
// whole inside the box (a window manager may cut a caption short), the
// port now in service, and a spin box from 0 to 65535 holding it. Wide
// enough for its caption at any font size.
class PortDialog : public QDialog {
  Q_OBJECT

 public:
  PortDialog(std::int32_t current, QWidget* parent = nullptr);

  // The port entered, as text (what the port change reads).
  QString Entry() const;

  // The caption's text, whole.
  QLabel* lbl_caption;
  // "서비스중인 포트: <current>"
  QLabel* lbl_current;
  // The new port, 0 to 65535; the current one at first.
  QSpinBox* edit_port;
  // 확인 / 취소.
  QDialogButtonBox* buttons;
};

// Moves the server to a port the operator enters. Asks first (Yes/No; any
// answer but Yes changes nothing), then asks for the port in a PortDialog
// (Cancel keeps the current port, so the server restarts on the same
// port). Then stops the server, logs "<old> 서비스 멈춤", binds the new
// port, stores it in `setting_name`, logs "<new> 서비스 포트 변경", starts
// the server and logs "<new> 서비스 시작". Any failure from the entry on
// stops there and shows "입력하신 포트가 정상적이지 않습니다.\r\n" with the
// error's text, in a box titled with `owner`'s title; nothing done before
// it is undone. Blocks in modal dialogs while they are open. Returns
// StopReason of the failure, empty when nothing failed.
QString ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name, const ServiceLog& log);

// Steps 3 to 10 of the change without the dialogs: reads `entry` as a port
// and moves the server to it. Throws std::invalid_argument, before anything
// is stopped, stored or logged, on an entry that is not an integer
// ("'<entry>' is not a valid integer value") or a port outside 0 to 65535
// (PortRangeText); afterwards on a failed setting write or a failed
// activation (the server then stays stopped).
void ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log);

// "포트 70000은(는) 0~65535 범위 밖입니다"
QString PortRangeText(long long port);

// The text an error box shows for `error`: our own words in Korean (a port
// out of range: PortRangeText; a port that cannot be listened on because it
// is taken or needs a privilege: "포트 7777은(는) 다른 프로그램이 사용
// 중입니다", "포트 80을(를) 열 권한이 없습니다"), anything else as the error
// gives it.
QString ServiceErrorText(const std::exception& error);

// Why the service is stopped after `error`, in a few words for the status
// bar: "포트 사용 중", "포트 권한 없음", "잘못된 포트" or "시작 실패".
QString StopReason(const std::exception& error);

}  // namespace tarn
