/*
 * Fetches a page from a public-address service, cuts the address out of it and shows it in a label
 * beside the local interfaces' addresses. A press starts the request and returns; the rest runs in
 * the reply's finished handler. A failed request travels on as an empty optional, which becomes
 * the failure text.
 */
#include "qt/AddressDisplay.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "qt/Settings.h"

namespace tarn {

QString ParsePublicAddress(const QString& body) {
  QString kept = body;
  // The colon comes first because a tag at the start of the page would otherwise end the text at
  // once. For "IP: x</b>" the colon is at 2, mid(3) leaves " x</b>", and the cut at the tag gives
  // " x".
  if (const auto colon = body.indexOf(QStringLiteral(": ")); colon >= 0) kept = body.mid(colon + 1);
  const auto tag = kept.indexOf(QLatin1Char('<'));
  return tag >= 0 ? kept.left(tag) : QString();
}

QString GetLocalAddresses() {
  QStringList addresses;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    if (interface.flags().testFlag(QNetworkInterface::IsLoopBack) || interface.hardwareAddress().isEmpty()) continue;
    if (!interface.flags().testFlag(QNetworkInterface::IsUp)) continue;  // a down interface serves nobody
    QString ipv4 = QStringLiteral("0.0.0.0");
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
        ipv4 = entry.ip().toString();
        break;
      }
    }
    addresses << ipv4;
  }
  return addresses.join(QStringLiteral(", "));
}

QUrl PublicAddressUrl() {
  QString url;
  try {
    url = ReadSetting(QStringLiteral("PUBLIC_IP_URL")).trimmed();
  } catch (const SettingError&) {
  }
  return QUrl(url.isEmpty() ? QStringLiteral("http://checkip.dyndns.org/") : url);
}

void GetPublicAddress(QNetworkAccessManager& network, const QUrl& url,
                      std::function<void(std::optional<QString>)> done) {
  QNetworkRequest request(url);
  request.setTransferTimeout(30'000);
  QNetworkReply* reply = network.get(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      done(std::nullopt);
      return;
    }
    done(ParsePublicAddress(QString::fromUtf8(reply->readAll())));
  });
}

QString AddressText(const std::optional<QString>& public_address, const QString& local_addresses) {
  // Only a missing value gives the failure text; a page that parsed to an empty string shows as
  // blank.
  return QStringLiteral("공인아이피: ") + public_address.value_or(QStringLiteral("확인 실패")) +
         QStringLiteral(", 내부아이피: ") + local_addresses;
}

AddressDisplay::AddressDisplay(QLabel* label, QPushButton* button, QObject* parent)
    : QObject(parent), label_(label), button_(button) {}

void AddressDisplay::Button1Click() {
  if (button_) button_->setEnabled(false);
  GetPublicAddress(network_, PublicAddressUrl(), [this](std::optional<QString> address) {
    // The label may have been deleted while the request ran; the QPointer then reads null.
    if (!label_) return;
    // Made anew on every press: a failed look-up says so, and no list is
    // ever added to an older one.
    label_->setText(AddressText(address, GetLocalAddresses()));
    label_->setToolTip(label_->text());  // the whole text, when the label shows it cut short
    if (button_) button_->setEnabled(true);
    emit Finished();
  });
}

}  // namespace tarn
