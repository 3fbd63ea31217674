/*
 * Turns a text into its UTF-8 bytes, lets libqrencode make a module grid of them, and paints that
 * grid as equal squares. The image source and the provider are two halves of one format: colour
 * and text are packed into an id, and requestImage() unpacks them and draws. Failure travels along
 * the same path, from a grid of width 0 to a null image.
 */
#include "utils/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace drovel::app {

namespace {

constexpr int kDefaultSizePx = 160;

// The pointer type picks the overload, so one deleter serves both libqrencode objects.
struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
  void operator()(QRinput* i) const { QRinput_free(i); }
};

}  // namespace

QrMatrix encodeQr(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  std::unique_ptr<QRinput, QrFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return {};
  // libqrencode refuses an empty string; an input without data is the
  // code of the empty text.
  if (!utf8.isEmpty() && QRinput_append(input.get(), QR_MODE_8, utf8.size(),
                                        reinterpret_cast<const unsigned char*>(utf8.constData())) != 0)
    return {};
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeInput(input.get()));
  if (!code || code->width <= 0) return {};
  QrMatrix m;
  m.width = code->width;
  m.dark.resize(size_t(m.width) * size_t(m.width));
  // Only the lowest bit of a module's byte says dark or light; the others describe its role in the
  // code.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

QImage renderQr(const QString& text, const QColor& colour, int sizePx) {
  const QrMatrix m = encodeQr(text);
  if (m.width == 0) return {};
  // Integer division keeps modules whole: 160 / 25 gives 6, so the image is 150 pixels wide. A
  // request of 3 would give 0 and is raised to 1, making the image 25 pixels, larger than asked.
  const int scale = std::max(1, sizePx / m.width);
  QImage image(m.width * scale, m.width * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  for (int y = 0; y < m.width; ++y)
    for (int x = 0; x < m.width; ++x)
      if (m.at(x, y)) p.fillRect(x * scale, y * scale, scale, scale, colour);
  return image;
}

QString qrImageSource(const QString& text, const QColor& colour) {
  // The '#' is cut off because it would start a URL fragment; requestImage() puts it back.
  return QStringLiteral("image://%1/%2/%3")
      .arg(QLatin1String(QrCodeImageProvider::kId), colour.name(QColor::HexArgb).mid(1),
           QString::fromLatin1(text.toUtf8().toHex()));
}

QrCodeImageProvider::QrCodeImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage QrCodeImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(u'/');
  // Without a slash the colour part is empty, "#" alone is no valid colour, and the drawing falls
  // back to black.
  const QColor colour(QLatin1Char('#') + id.left(std::max<qsizetype>(slash, 0)));
  const QString text = slash < 0 ? QString() : QString::fromUtf8(QByteArray::fromHex(id.mid(slash + 1).toLatin1()));
  const int wanted = requestedSize.isValid() ? std::max(requestedSize.width(), requestedSize.height()) : kDefaultSizePx;
  QImage image = renderQr(text, colour.isValid() ? colour : QColor(Qt::black), wanted);
  if (size) *size = image.size();
  return image;
}

}  // namespace drovel::app
