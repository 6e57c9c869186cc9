#include "qt/ServiceControl.h"

#include "base/SystemdNotify.h"
#include "qt/Settings.h"
#include "wire/CommaText.h"

namespace tarn {
namespace {

// Forgets the server's binding and binds the port kept in the setting;
// returns that port. The server is inactive afterwards.
std::int32_t BindConfiguredPort(ConnectionServer& server, const QString& setting_name, std::int32_t default_port) {
  server.SetActive(false);
  server.ClearBindings();
  const std::int32_t port = ReadPortSetting(setting_name, default_port);  // a bad value is reported
  server.AddBinding(port);
  return port;
}

}  // namespace

void StartService(ConnectionServer& server, const QString& setting_name, std::int32_t default_port,
                  const ServiceLog& log) {
  const std::int32_t port = BindConfiguredPort(server, setting_name, default_port);
  log(std::to_string(port) + " 포트 서비스 시작");
  server.SetActive(true);  // a port it cannot listen on: "cannot listen on port N"
}

void StartListeningService(ConnectionServer& server, const QString& setting_name, std::int32_t default_port,
                           const ServiceLog& log) {
  BindConfiguredPort(server, setting_name, default_port);
  server.SetActive(true);
  const std::int32_t bound = server.BindingPort();  // the system's choice for port 0
  log(std::to_string(bound) + " 포트 서비스 시작");
  NotifyServiceManager(ReadyState(bound));
}

}  // namespace tarn
