#pragma once
// A network manager that trusts one more certificate authority (a test's
// own certificate for 127.0.0.1) on every request it makes, on top of the
// system's; every other check of TLS stays as it is. Qt reads neither
// SSL_CERT_FILE nor SSL_CERT_DIR, so tests hand the app such a manager.
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace drovel::app::testing {

class TrustingNetworkManager : public QNetworkAccessManager {
 public:
  explicit TrustingNetworkManager(const QString& certificatePath, QObject* parent = nullptr)
      : QNetworkAccessManager(parent) {
    QFile f(certificatePath);
    if (f.open(QIODevice::ReadOnly)) m_extra = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  bool hasCertificate() const { return !m_extra.isEmpty(); }

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& original, QIODevice* data) override {
    QNetworkRequest request(original);
    QSslConfiguration tls = request.sslConfiguration();
    tls.addCaCertificates(m_extra);
    request.setSslConfiguration(tls);
    return QNetworkAccessManager::createRequest(op, request, data);
  }

 private:
  QList<QSslCertificate> m_extra;
};

}  // namespace drovel::app::testing
