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
#include <optional>
#include <stdexcept>

#include "net/ConnectionServer.h"
#include "qt/ServiceControl.h"

namespace tarn {

// The port box: caption "변경할 포트를 입력하세요(<current>)", the same text
// whole inside the box (a window manager may cut a caption short), the
// port now in service, and a spin box from 0 to 99999 holding it (a port
// above 65535 is refused by the change, with its reason). Wide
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
  // The new port, 0 to 99999; the current one at first.
  QSpinBox* edit_port;
  // 확인 / 취소.
  QDialogButtonBox* buttons;
};

// A port change that moved the service to the new port but could not
// finish: the new port serves, and what() says in Korean what is left
// (the settings file still holds the old port; old connections that did
// not end in time).
class PortChangeIncomplete : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves the server to a port the operator enters. Asks first (Yes/No; any
// answer but Yes changes nothing), then asks for the port in a PortDialog;
// 취소 changes nothing and ends no connection. The port entered is bound
// before anything is stopped (ApplyPortEntry): when it cannot be listened
// on, the service goes on where it was, every connection stays, the
// settings file is untouched, a line "<new> 서비스 포트 변경 실패: <reason>
// (<old> 포트 서비스 계속)" is logged and a box titled with `owner`'s title
// shows "입력하신 포트가 정상적이지 않습니다.\r\n" with the reason in Korean
// and where the service goes on. Blocks in modal dialogs while they are
// open. Returns nothing when nothing was tried (No, 취소, the port in
// service entered again), else StopReason of the failure, empty when the
// service serves.
std::optional<QString> ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name,
                                  const ServiceLog& log);

// The change without the dialogs: reads `entry` as a port and moves the
// server to it, in this order: binds the new port (the old one still
// serving), stops the server (every connection ends) and logs "<old> 서비스
// 멈춤", logs "<new> 서비스 포트 변경", starts accepting on the new port and
// logs "<new> 서비스 시작", then stores the port in `setting_name`. Throws,
// with nothing stopped, stored or logged: std::invalid_argument for an
// entry that is not an integer ("'<entry>' is not a valid integer value")
// or a port outside 0 to 65535 (PortRangeText); std::system_error naming
// the port when it cannot be listened on. Throws PortChangeIncomplete after
// the move when the setting could not be written or old connections
// outlived the stop. Returns false, doing nothing, for the port the active
// server listens on already; true after a move.
bool ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log);

// The line logged for a change to `entry` that failed with `error`, the
// service going on at `old_port` when `serving`:
// "8000 서비스 포트 변경 실패: 포트 8000은(는) 다른 프로그램이 사용 중입니다
// (7777 포트 서비스 계속)", or "(서비스 멈춤 상태)" when not serving.
QString PortChangeFailedLine(const QString& entry, const std::exception& error, bool serving, std::int32_t old_port);

// "포트 70000은(는) 0~65535 범위 밖입니다"
QString PortRangeText(long long port);

// The text an error box shows for `error`: our own words in Korean (a port
// out of range: PortRangeText; a port that cannot be listened on because it
// is taken or needs a privilege: "포트 7777은(는) 다른 프로그램이 사용
// 중입니다", "포트 80을(를) 열 권한이 없습니다"; any other failure to listen
// on a port: "포트 N을(를) 열 수 없습니다: <the system's reason>"), anything
// else as the error gives it.
QString ServiceErrorText(const std::exception& error);

// Why the service is stopped after `error`, in a few words for the status
// bar: "포트 사용 중", "포트 권한 없음", "잘못된 포트" or "시작 실패".
QString StopReason(const std::exception& error);

}  // namespace tarn
