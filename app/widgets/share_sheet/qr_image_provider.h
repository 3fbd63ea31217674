#pragma once
// QR codes as images for QML: "image://qr/<text, percent-encoded>" is the
// text's QR code (libqrencode, error correction M), dark modules on white
// without a quiet zone (the view puts white around it), each module a whole
// number of pixels so it stays sharp.
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace drovel::app {

// The QR code of `text`, at least `minSide` pixels square when given; a
// null image when the text cannot be encoded.
QImage renderQrCode(const QString& text, int minSide = 0);

class QrImageProvider : public QQuickImageProvider {
 public:
  static constexpr char kName[] = "qr";
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The image source of `text`.
  static QString source(const QString& text);
};

}  // namespace drovel::app
