/*
 * Carries a text through an image URL and back: source() percent-encodes it, requestImage()
 * decodes the id and renderQrCode() paints its UTF-8 bytes as a QR code.
 */
#include "widgets/share_sheet/qr_image_provider.h"

#include <QUrl>
#include <memory>
#include <qrencode.h>

namespace drovel::app {

QImage renderQrCode(const QString& text, int minSide) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets libqrencode pick the symbol size to fit the data. It returns null on failure,
  // which the check below turns into a null image.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return {};
  const int modules = code->width;
  // Rounded up: 29 modules with minSide 200 give 7 pixels each, 203 in total. Without a minSide a
  // module gets 8.
  const int scale = std::max(1, minSide > 0 ? (minSide + modules - 1) / modules : 8);
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QRgb dark = qRgb(0, 0, 0);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit is the colour; the others describe the module's role.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y * scale + dy));
        std::fill(line + x * scale, line + (x + 1) * scale, dark);
      }
    }
  }
  return image;
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString text = QUrl::fromPercentEncoding(id.toUtf8());
  const int side = std::max(requestedSize.width(), requestedSize.height());
  QImage image = renderQrCode(text, side);
  if (size) *size = image.size();
  return image;
}

QString QrImageProvider::source(const QString& text) {
  return QStringLiteral("image://%1/").arg(QLatin1String(kName)) + QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace drovel::app
