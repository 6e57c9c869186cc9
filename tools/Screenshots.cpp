// Takes screenshots of the windows with a few sample log lines and users, for
// the documentation. Run it under a display (Xvfb will do):
//   xvfb-run -s "-screen 0 1280x800x24" build/tools/tarn_screenshots docs/screenshots
// It uses a private settings folder and database, and touches nothing else.
// For the room window and the status bars it starts the relays on loopback
// ports chosen by the system and connects a few sample peers from 127.0.0.x
// that keep data moving while the pictures are taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>

#include "ControlProtocol.h"
#include "FileProtocol.h"
#include "WireCodec.h"

#include "uConfig.h"
#include "uLog.h"
#include "uRooms.h"
#include "uServer.h"
#include "uTarn_Relay.h"

namespace {

void Settle(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// Big-endian integers followed by `body`.
std::string Frame(std::initializer_list<std::int32_t> ints, const std::string& body = {}) {
  std::string bytes;
  for (std::int32_t value : ints) {
    std::uint8_t encoded[4];
    tarn::EncodeInt32(value, encoded);
    bytes.append(reinterpret_cast<const char*>(encoded), 4);
  }
  return bytes + body;
}

// A sample client on 127.0.0.1:port from `source`; everything it receives is
// read and dropped on a thread of its own.
class SamplePeer {
 public:
  SamplePeer(int port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      throw std::runtime_error(std::string("cannot connect from ") + source);
    }
    reader_ = std::thread([fd = fd_] {
      char buffer[65536];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~SamplePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  SamplePeer(const SamplePeer&) = delete;
  SamplePeer& operator=(const SamplePeer&) = delete;

  // False once the connection has failed.
  bool Send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

 private:
  int fd_;
  std::thread reader_;
};

// Sends `frame` from `sender` about 50 times a second until stopped.
class SampleTraffic {
 public:
  SampleTraffic(SamplePeer& sender, std::string frame)
      : thread_([this, &sender, frame = std::move(frame)] {
          while (!stop_ && sender.Send(frame)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }) {}
  ~SampleTraffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Save(QWidget& window, const QString& path) {
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  const bool saved = !shot.isNull() && shot.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  ::setenv("XDG_CONFIG_HOME", qPrintable(sandbox.path()), 1);
  QApplication app(argc, argv);
  const QString out = argc > 1 ? argv[1] : "screenshots";
  QDir().mkpath(out);

  tarn::TFrmTarnServer frame;
  frame.Timer1->stop();  // no server needed for a picture
  frame.show();
  auto* log = new tarn::TfrmLog;
  frame.AddChild(log);
  frame.SetLogWindow(log);
  auto* config = new tarn::TfrmConfig(sandbox.path() + "/Remote.db");
  frame.AddChild(config);
  frame.SetConfigWindow(config);
  for (const char* line : {"7777 포트 서비스 시작", "192.0.2.10 접속 성공", "5 번방 원격 대기 시작",
                           "192.0.2.23 접속 성공", "5 번방 원격 제어 시작(1)", "192.0.2.23 접속 종료",
                           "5 번방 원격 제어 종료(0)", "5 번방 화면 전송 멈춤", "5 번방 원격 제어 쓰레드 하나 닫음"}) {
    frame.AddLogLine(QString::fromUtf8(line));
  }
  frame.Panel1->lbl_server->setText(QStringLiteral("공인아이피:  203.0.113.7, 내부아이피: 192.0.2.1"));
  const tarn::UserFields users[] = {
      {"kim", "1", "29991231", "010-1234-5678", "kim@example.com", "가나상사", "123-45-67890", "서울시 중구"},
      {"lee", "0", "20261231", "02-555-0101", "lee@example.com", "다라전자", "222-33-44444", "부산시 해운대구"},
      {"park", "1", "20270630", "031-777-8888", "park@example.com", "", "", ""},
  };
  for (const auto& user : users) config->store().AddUser(user, "secret");

  frame.mdiArea->tileSubWindows();
  Settle(500);
  bool ok = Save(frame, out + "/server-log.png");
  config->RefreshUserList();
  frame.mdiArea->setActiveSubWindow(config);
  config->showMaximized();
  Settle(500);
  ok = Save(frame, out + "/server-users.png") && ok;

  // A host with two viewers in room 8, the host sending screen data, the
  // room window beside the log and the status bar with live figures.
  {
    frame.relay().FServer().AddBinding(0);
    frame.relay().FServer().SetActive(true);
    const int port = frame.relay().FServer().BindingPort();
    SamplePeer host(port, "127.0.0.1"), first(port, "127.0.0.2"), second(port, "127.0.0.3");
    host.Send(Frame({tarn::control::CMD_JOIN_ROOM, 3, 0}, "8,1"));
    Settle(100);
    for (SamplePeer* viewer : {&first, &second}) viewer->Send(Frame({tarn::control::CMD_JOIN_ROOM, 3, 0}, "8,0"));
    SampleTraffic screen(host, Frame({tarn::control::CMD_HOST_BROADCAST_A, 1, 48 * 1024}, std::string(48 * 1024, 's')));
    config->showMinimized();
    log->showNormal();
    tarn::TfrmRooms* rooms = frame.ShowRoomsWindow();
    log->setGeometry(0, 0, 430, 420);
    rooms->setGeometry(430, 0, 660, 220);
    Settle(2500);  // a few ticks of the status bar and the room window
    ok = Save(frame, out + "/server-rooms.png") && ok;
  }
  frame.hide();

  tarn::TfrmRelay relay;
  relay.Timer1->stop();
  relay.show();
  relay.AppendServiceLine(QStringLiteral("7779 포트 서비스 시작"));
  for (const char* line : {"192.0.2.10 접속 성공", "3 번방 원격 대기 시작", "192.0.2.23 접속 성공",
                           "3 번방 원격 제어 시작", "192.0.2.23 접속 종료", "3 번방 원격 제어 종료",
                           "3 번방 원격 제어 쓰레드 하나 닫음"}) {
    relay.AddLogLine(QString::fromUtf8(line));
  }
  // A pair in room 4, the host sending file chunks: the status bar's figures.
  relay.relay().FServer().AddBinding(0);
  relay.relay().FServer().SetActive(true);
  const int port = relay.relay().FServer().BindingPort();
  SamplePeer host(port, "127.0.0.1"), viewer(port, "127.0.0.2");
  host.Send(Frame({tarn::file::CMD_JOIN_ROOM, 3, 0}, "4,1"));
  Settle(100);
  viewer.Send(Frame({tarn::file::CMD_JOIN_ROOM, 3, 0}, "4,0"));
  SampleTraffic chunks(host, Frame({tarn::file::CMD_RELAY_CHUNK_A, 1, 32 * 1024, 0, 0}, std::string(32 * 1024, 'c')));
  Settle(2500);
  ok = Save(relay, out + "/relay.png") && ok;
  return ok ? 0 : 1;
}
