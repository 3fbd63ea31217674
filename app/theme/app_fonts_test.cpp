// The Chinese fallback draws weights: a weight-600 title is bolder than a
// regular one (WQY Micro Hei alone drew both alike).
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include "testsupport/test_main.h"
#include "theme/app_fonts.h"

using namespace drovel::app;

namespace {

// The dark pixels of `text` drawn black on white in `font`.
int ink(const QFont& font, const QString& text) {
  // Both weights are drawn on the same canvas, so the counts compare directly. Text larger than
  // 400 by 80 would be clipped and counted short.
  QImage image(400, 80, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, image.width(), image.height()), Qt::AlignCenter, text);
  // The painter has to let go of the image before its pixels are read.
  p.end();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Format_RGB32 stores a pixel as one 32-bit QRgb, which is what makes this cast valid.
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // Antialiased edge pixels count when they are darker than mid-grey.
    for (int x = 0; x < image.width(); ++x) n += qGray(line[x]) < 128;
  }
  return n;
}

}  // namespace

class AppFontsTest : public QObject {
  Q_OBJECT

 private slots:
  void chineseFontIsInstalled() {
    const QStringList installed = QFontDatabase::families();
    bool any = false;
    // One installed family is enough, since the list is tried in order.
    for (const QString& f : cjkFontFamilies()) any = any || installed.contains(f);
    QVERIFY2(any, "no Chinese font with weights (scripts/setup installs fonts-noto-cjk)");
  }

  void fallbackComesAfterTheOwnFamily() {
    QFont base;
    base.setFamilies({QStringLiteral("DejaVu Sans")});
    const QFont f = withCjkFallback(base);
    QCOMPARE(f.families().constFirst(), QStringLiteral("DejaVu Sans"));
    QCOMPARE(f.families().mid(1), cjkFontFamilies());
    // Applying the fallback to its own result must leave the list as it is.
    QCOMPARE(withCjkFallback(f).families(), f.families());  // added once
  }

  void titlesKeepTheirWeight_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("receiving") << QStringLiteral("接收中");
    QTest::newRow("nearby devices") << QStringLiteral("附近的设备");
  }

  void titlesKeepTheirWeight() {
    QFETCH(QString, text);
    QFont regular = withCjkFallback(QGuiApplication::font());
    regular.setPixelSize(20);
    // Copied after the pixel size is set, so weight is the sole difference.
    QFont bold = regular;
    bold.setWeight(QFont::DemiBold);
    const int thin = ink(regular, text);
    const int thick = ink(bold, text);
    QVERIFY2(thin > 0, "nothing drawn");
    // At least a tenth more ink in integer arithmetic: with 200 dark pixels for regular, the bold
    // text needs more than 220.
    QVERIFY2(thick > thin * 11 / 10, qPrintable(QStringLiteral("regular %1, weight 600 %2").arg(thin).arg(thick)));
  }
};

DROVEL_TEST_MAIN(AppFontsTest)
#include "app_fonts_test.moc"
