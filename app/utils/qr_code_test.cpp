// QR codes of connect links: the code of a link and of the empty text,
// square modules in the given colour on a transparent ground, too long a
// text, and the image provider reading its own sources.
#include "utils/qr_code.h"

#include <QtTest>

#include "testsupport/test_main.h"

using namespace drovel::app;

class QrCodeTest : public QObject {
  Q_OBJECT

 private slots:
  void sizes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("modules");
    QTest::newRow("empty text: version 1") << "" << 21;
    QTest::newRow("a connect link: version 2") << "drovel://ABC123" << 25;
    QTest::newRow("non-Latin text") << QString::fromUtf8("drovel://连接码") << 25;
    QTest::newRow("too long") << QString(4000, u'x') << 0;
  }

  void sizes() {
    QFETCH(QString, text);
    QFETCH(int, modules);
    QCOMPARE(encodeQr(text).width, modules);
    const QImage image = renderQr(text, Qt::blue, 160);
    QCOMPARE(image.isNull(), modules == 0);
    if (modules == 0) return;
    // Whole pixels per module, as large as fits in 160.
    QCOMPARE(image.width(), (160 / modules) * modules);
    QCOMPARE(image.height(), image.width());
  }

  // Dark modules in the colour, light ones transparent; the finder
  // pattern's corner is dark.
  void colours() {
    const QrMatrix m = encodeQr("drovel://ABC123");
    const QImage image = renderQr("drovel://ABC123", QColor(10, 20, 30), m.width * 4);
    QCOMPARE(image.width(), m.width * 4);
    QVERIFY(m.at(0, 0));
    for (int y = 0; y < m.width; ++y) {
      for (int x = 0; x < m.width; ++x) {
        const QColor c = image.pixelColor(x * 4 + 1, y * 4 + 2);
        if (m.at(x, y))
          QCOMPARE(c, QColor(10, 20, 30));
        else
          QCOMPARE(c.alpha(), 0);
      }
    }
    // At least one pixel per module, however small the request.
    QCOMPARE(renderQr("drovel://ABC123", Qt::black, 3).width(), m.width);
  }

  // The provider draws what qrImageSource names, at the requested size.
  void providerReadsItsSources() {
    const QString source = qrImageSource(QString::fromUtf8("drovel://AB+/ 码"), QColor(1, 2, 3, 200));
    QVERIFY(source.startsWith("image://qrcode/c8010203/"));
    const QString id = source.mid(QStringLiteral("image://qrcode/").size());
    QrCodeImageProvider provider;
    QSize size;
    const QImage image = provider.requestImage(id, &size, QSize(200, 200));
    QCOMPARE(size, image.size());
    QCOMPARE(image, renderQr(QString::fromUtf8("drovel://AB+/ 码"), QColor(1, 2, 3, 200), 200));
    // The empty text, without a requested size.
    const QString empty = qrImageSource(QString(), Qt::black).mid(QStringLiteral("image://qrcode/").size());
    QCOMPARE(provider.requestImage(empty, &size, QSize()).width(), (160 / 21) * 21);
  }
};

DROVEL_TEST_MAIN(QrCodeTest)
#include "qr_code_test.moc"
