// Showing the machine's public and internal IPv4 addresses, so that the
// operator can tell clients where to connect.
//
// UI thread only.
#pragma once

#include <QLabel>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace tarn {

// Cuts the address out of the public-address service's page: the text after
// the first ": " (beginning with that blank; the whole body when there is
// none) up to the first "<" (empty when there is none).
QString ParsePublicAddress(const QString& body);

// The first IPv4 address of every interface that is up, has a hardware
// address and is not the loopback ("0.0.0.0" for one without IPv4), joined
// by ", ".
QString GetLocalAddresses();

// The URL of the public-address service: the setting PUBLIC_IP_URL, or
// http://checkip.dyndns.org/.
QUrl PublicAddressUrl();

// Asks the public-address service with a plain HTTP GET, without blocking:
// calls `done` on the UI thread with the parsed address, or with nothing when
// the request failed (no connection, an error reply, 30 s without an answer).
void GetPublicAddress(QNetworkAccessManager& network, const QUrl& url,
                      std::function<void(std::optional<QString>)> done);

// The label's text: "공인아이피: " and the public address, or "확인 실패"
// when the look-up failed, then ", 내부아이피: " and the internal ones.
QString AddressText(const std::optional<QString>& public_address, const QString& local_addresses);

// What pressing "아이피정보확인" does: asks for the public address and sets
// `label` to AddressText, anew on every press. The button is disabled while
// the request runs.
class AddressDisplay : public QObject {
  Q_OBJECT

 public:
  AddressDisplay(QLabel* label, QPushButton* button, QObject* parent = nullptr);

  // Button1Click. Returns at once; the label changes when the answer comes.
  void Button1Click();

 signals:
  // Emitted once the label has its final text for this press.
  void Finished();

 private:
  QPointer<QLabel> label_;
  QPointer<QPushButton> button_;
  QNetworkAccessManager network_;
};

}  // namespace tarn
