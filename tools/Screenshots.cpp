// Takes screenshots of the windows with a few sample log lines and users, for
// the documentation. Run it under a display with a window manager, so that
// the pictures of the whole screen show frames and title bars:
//   scripts/screenshots.sh   (Xvfb at 1280x800 with openbox)
// It uses a private settings folder and database, and touches nothing else.
// Like the programs, it installs Qt's Korean texts and the project's icon.
// For the room window and the status bars it starts the relays on loopback
// ports chosen by the system and connects a few sample peers from 127.0.0.x
// that keep data moving while the pictures are taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>

#include "ControlProtocol.h"
#include "FileProtocol.h"
#include "qt/AddressDisplay.h"
#include "qt/AppIcon.h"
#include "qt/PortChange.h"
#include "qt/Program.h"
#include "qt/Settings.h"
#include "wire/WireCodec.h"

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
  // A peer made with `reads` false takes nothing (a stalled viewer).
  SamplePeer(int port, const char* source, bool reads = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
    if (!reads) {
      const int small = 4096;  // fills at once
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      return;
    }
    reader_ = std::thread([fd = fd_] {
      char buffer[65536];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~SamplePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  SamplePeer(const SamplePeer&) = delete;
  SamplePeer& operator=(const SamplePeer&) = delete;

  // A flag that ends a Send waiting for room (none: it waits for ever).
  void StopWith(const std::atomic<bool>* stop) { stop_ = stop; }

  // False once the connection has failed.
  bool Send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stop_ && stop_->load()) return false;  // a stalled room: give up when told to stop
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

 private:
  int fd_;
  std::thread reader_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Sends `frame` from `sender` about 50 times a second until stopped.
class SampleTraffic {
 public:
  SampleTraffic(SamplePeer& sender, std::string frame)
      : thread_([this, &sender, frame = std::move(frame)] {
          sender.StopWith(&stop_);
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

bool Written(const QPixmap& shot, const QString& path) {
  const bool saved = !shot.isNull() && shot.save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

// The window alone, without the window manager's frame.
bool Save(QWidget& window, const QString& path) { return Written(window.screen()->grabWindow(window.winId()), path); }

// The whole screen: frames, title bars, boxes and menus as they are shown.
bool SaveScreen(const QString& path) { return Written(QGuiApplication::primaryScreen()->grabWindow(0), path); }

// A loopback port with nothing listening on it (the system's choice, freed
// at once).
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Presses the strip's "아이피정보확인" and waits until the look-up has ended
// (AddressDisplay::Finished), at most 40 s. False when it did not end.
bool LookUpAddress(tarn::ServiceWindow& window) {
  auto* display = window.findChild<tarn::AddressDisplay*>();
  if (display == nullptr) return false;
  bool finished = false;
  QEventLoop loop;
  QObject::connect(display, &tarn::AddressDisplay::Finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(40'000, &loop, &QEventLoop::quit);
  window.Panel1->Button1->click();
  if (!finished) loop.exec();
  return finished;
}

// Runs `blocking` (which opens a modal box or a menu and waits in it); about
// a second later, while it is open, saves the whole screen in `path`, then
// calls `close` to end it. False when nothing was saved.
template <typename Blocking, typename Close>
bool SaveWhileOpen(const QString& path, Blocking blocking, Close close) {
  bool saved = false;
  bool grabbed = false;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    grabbed = true;
    saved = SaveScreen(path);
    close();
  });
  timer.start(1000);
  blocking();
  if (!grabbed) std::printf("FAILED %s (closed before the picture)\n", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  ::setenv("XDG_CONFIG_HOME", qPrintable(sandbox.path()), 1);
  QApplication app(argc, argv);
  if (!tarn::InstallQtKorean(app)) std::fputs("Qt's Korean translations are not installed\n", stderr);
  QApplication::setWindowIcon(tarn::TarnIcon());
  const QString out = argc > 1 ? argv[1] : "screenshots";
  QDir().mkpath(out);

  // A small screen (scripts/screenshots.sh runs the tool once more on one of
  // 1024x600): the main window as it first opens there, frame and all.
  if (argc > 2 && QString::fromUtf8(argv[2]) == QStringLiteral("--small-screen")) {
    ::setenv("XDG_STATE_HOME", qPrintable(sandbox.path()), 1);  // no placement remembered
    tarn::TFrmTarnServer frame;
    frame.Timer1->stop();
    frame.show();
    Settle(1500);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const qreal scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    const QString name = QStringLiteral("/server-%1x%2%3.png")
                             .arg(screen.width())
                             .arg(screen.height())
                             .arg(scale > 1 ? QStringLiteral("@%1x").arg(scale) : QString());
    return SaveScreen(out + name) ? 0 : 1;
  }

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
    frame.StatusBar1->ShowServing(port);  // started here rather than by the first tick
    SamplePeer host(port, "127.0.0.1"), first(port, "127.0.0.2"), second(port, "127.0.0.3");
    SamplePeer stalled(port, "127.0.0.4", false);  // takes nothing: marked 막힘
    host.Send(Frame({tarn::control::CMD_JOIN_ROOM, 3, 0}, "8,1"));
    Settle(100);
    for (SamplePeer* viewer : {&first, &second, &stalled}) {
      viewer->Send(Frame({tarn::control::CMD_JOIN_ROOM, 3, 0}, "8,0"));
    }
    SampleTraffic screen(host, Frame({tarn::control::CMD_HOST_BROADCAST_A, 1, 48 * 1024}, std::string(48 * 1024, 's')));
    config->showMinimized();
    log->showNormal();
    tarn::TfrmRooms* rooms = frame.ShowRoomsWindow();
    log->setGeometry(0, 0, 330, 420);
    rooms->setGeometry(330, 0, 760, 220);
    Settle(6000);  // a few ticks of the status bar and the room window
    ok = Save(frame, out + "/server-rooms.png") && ok;
    // "연결 끊기" on the stalled viewer, so the room moves again; its
    // question answered Yes.
    for (int row = 0; row < rooms->ListRooms->rowCount(); ++row) {
      if (!rooms->ListRooms->item(row, tarn::TfrmRooms::kState)->text().startsWith(QStringLiteral("막힘"))) continue;
      QTimer::singleShot(100, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          box->button(QMessageBox::Yes)->click();
        }
      });
      rooms->DisconnectRow(row);
    }
    Settle(300);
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
  relay.StatusBar1->ShowServing(port);
  SamplePeer host(port, "127.0.0.1"), viewer(port, "127.0.0.2");
  host.Send(Frame({tarn::file::CMD_JOIN_ROOM, 3, 0}, "4,1"));
  Settle(100);
  viewer.Send(Frame({tarn::file::CMD_JOIN_ROOM, 3, 0}, "4,0"));
  SampleTraffic chunks(host, Frame({tarn::file::CMD_RELAY_CHUNK_A, 1, 32 * 1024, 0, 0}, std::string(32 * 1024, 'c')));
  Settle(2500);
  ok = Save(relay, out + "/relay.png") && ok;

  // The port box over the relay's window: the caption whole, the port now
  // in service, a spin box.
  relay.raise();
  relay.activateWindow();
  Settle(300);
  ok = SaveWhileOpen(
           out + "/port-box.png", [&] { tarn::PortDialog(port, &relay).exec(); },
           [] {
             if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
           }) &&
       ok;
  Settle(300);

  // A start on a port that another program holds: the error box, and the
  // status bar's "서비스 멈춤 (포트 사용 중)" behind it.
  {
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    ::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(squatter, 1);
    ::getsockname(squatter, reinterpret_cast<sockaddr*>(&any), &length);
    tarn::WriteSetting(QStringLiteral("FILE_PORT"), QString::number(ntohs(any.sin_port)));
    ok = SaveWhileOpen(
             out + "/relay-stopped.png", [&] { relay.Timer1Timer(); },
             [] {
               if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                 box->buttons().first()->click();
               }
             }) &&
         ok;
    Settle(300);
    ::close(squatter);
  }
  relay.hide();

  // Tarn_Server's window again, with the window manager's frame: the strip
  // after four failed public-address look-ups (nothing listens at the
  // service's address), its label cut short and the buttons at the right.
  frame.show();
  frame.raise();
  frame.activateWindow();
  Settle(500);
  tarn::WriteSetting(QStringLiteral("PUBLIC_IP_URL"), QStringLiteral("http://127.0.0.1:%1/").arg(UnusedPort()));
  for (int press = 0; press < 4; ++press) {
    if (!LookUpAddress(frame)) {
      std::printf("FAILED: look-up %d did not end\n", press + 1);
      ok = false;
    }
  }
  Settle(500);
  ok = SaveScreen(out + "/server-strip-lookups.png") && ok;

  // The port change's first question, its buttons in Korean (예 / 아니요).
  ok = SaveWhileOpen(
           out + "/message-box-korean.png",
           [&] {
             QMessageBox::question(&frame, QStringLiteral("확인창"),
                                   QStringLiteral("포트를 변경하시면 현재 서비스중인 경우 접속이 종료됩니다.\r\n"
                                                  "계속 진행하시겠습니까?\r\n서비스중인 포트: 7777"),
                                   QMessageBox::Yes | QMessageBox::No);
           },
           [] {
             if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
               box->button(QMessageBox::No)->click();
             }
           }) &&
       ok;
  Settle(300);

  // The log's context menu: the editing actions in Korean, then "로그 저장..."
  // and "로그 지우기". A line is selected, so cutting and copying are offered.
  frame.mdiArea->setActiveSubWindow(log);
  QTextCursor cursor = log->Memo1->textCursor();
  cursor.movePosition(QTextCursor::Start);
  cursor.movePosition(QTextCursor::Down);
  cursor.select(QTextCursor::LineUnderCursor);
  log->Memo1->setTextCursor(cursor);
  log->Memo1->setFocus();
  Settle(300);
  ok = SaveWhileOpen(
           out + "/log-context-menu.png",
           [&] {
             QWidget* viewport = log->Memo1->viewport();
             const QPoint at(120, 60);
             QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
             QCoreApplication::sendEvent(viewport, &event);
           },
           [] {
             if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) menu->close();
           }) &&
       ok;
  return ok ? 0 : 1;
}
