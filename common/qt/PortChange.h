// The port change behind each main window's "서비스 포트변경" button.
//
// UI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "ConnectionServer.h"
#include "ServiceControl.h"

namespace tarn {

// Moves the server to a port the operator enters. Asks first (Yes/No; any
// answer but Yes changes nothing), then asks for the port with the current
// one as default text (Cancel keeps the default, so the server restarts on
// the same port). Then stops the server, logs "<old> 서비스 멈춤", binds the
// new port, stores it in `setting_name`, logs "<new> 서비스 포트 변경",
// starts the server and logs "<new> 서비스 시작". Any failure from the entry
// on stops there and shows "입력하신 포트가 정상적이지 않습니다.\r\n" with
// the error's text; nothing done before it is undone. Blocks in modal
// dialogs while they are open.
void ChangePort(QWidget* owner, ConnectionServer& server, const QString& setting_name, const ServiceLog& log);

// Steps 3 to 10 of the change without the dialogs: reads `entry` as a port
// and moves the server to it. Throws, before anything is stopped, stored or
// logged, on an entry that is not an integer ("'<entry>' is not a valid
// integer value") or a port outside 0 to 65535; afterwards on a failed
// setting write or a failed activation (the server then stays stopped).
void ApplyPortEntry(ConnectionServer& server, const QString& setting_name, const QString& entry,
                    const ServiceLog& log);

}  // namespace tarn
