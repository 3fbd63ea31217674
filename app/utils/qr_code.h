#pragma once
// QR codes of short texts (connect links), drawn with libqrencode: byte
// mode, error correction level M, square modules, no quiet zone (the sheet
// around it is the margin). QML shows one through the image provider
// "qrcode": `source: sheet.qrSource(AppTheme.onSurface)`, where qrSource
// comes from qrImageSource below.
#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <vector>

namespace drovel::app {

struct QrMatrix {
  int width = 0;           // modules per side
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const { return dark[size_t(y) * size_t(width) + size_t(x)]; }
};

// The modules of the code of `text` (UTF-8). An empty text gives the code
// of the empty text (version 1, no data). Width 0 when the text is too long
// for a QR code.
QrMatrix encodeQr(const QString& text);

// The code drawn in `colour` on a transparent background, each module a
// whole number of pixels, the image as close to `sizePx` square as that
// allows (at least one pixel per module). A null image when the text
// cannot be encoded.
QImage renderQr(const QString& text, const QColor& colour, int sizePx);

// "image://qrcode/<colour>/<text as hexadecimal UTF-8>": the image id
// carries the text without any character a URL would change.
QString qrImageSource(const QString& text, const QColor& colour);

class QrCodeImageProvider : public QQuickImageProvider {
 public:
  static constexpr const char* kId = "qrcode";
  QrCodeImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace drovel::app
