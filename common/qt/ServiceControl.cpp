#include "ServiceControl.h"

#include "CommaText.h"
#include "Settings.h"

namespace tarn {

void StartService(ConnectionServer& server, const QString& setting_name, std::int32_t default_port,
                  const ServiceLog& log) {
  server.SetActive(false);
  server.ClearBindings();
  const std::int32_t port = PortOrDefault(ReadSetting(setting_name).toStdString(), default_port);
  server.AddBinding(port);
  log(std::to_string(port) + " 포트 서비스 시작");
  server.SetActive(true);
}

}  // namespace tarn
