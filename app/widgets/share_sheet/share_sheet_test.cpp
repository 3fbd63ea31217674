// The invite sheet: its QR code reads back as the address (zbarimg from
// zbar-tools), and Copy link and Share (with and without a system share
// facility).
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "testsupport/test_main.h"
#include "utils/qr_code.h"
#include "widgets/share_sheet/share_sheet.h"

using namespace drovel::app;

namespace {

// What zbarimg reads in the image file, or its error.
QString decode(const QString& png) {
  const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // Errors are returned as text, so that the comparison in qrReadsBack() fails and shows the
  // reason.
  if (zbarimg.isEmpty()) return QStringLiteral("zbarimg missing (zbar-tools, scripts/setup)");
  QProcess p;
  // With --raw the output is the bare content, without the symbol type in front. The line end
  // after it is trimmed below.
  p.start(zbarimg, {QStringLiteral("--quiet"), QStringLiteral("--raw"), png});
  if (!p.waitForFinished(30000)) return QStringLiteral("zbarimg did not finish");
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

class ShareSheetTest : public QObject {
  Q_OBJECT

  QtScheduler m_scheduler;
  // Declared after the scheduler, which it takes by name here: members are initialised in the
  // order of declaration.
  Navigator m_navigator{nullptr, m_scheduler};

 private slots:
  // Runs before each test function and data row. A failed check returns early and skips the
  // clearNotes() at the end of its test, so notes may be left over.
  void init() { m_navigator.clearNotes(); }

  void qrReadsBack_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("invite address") << "https://drovel.invalid/download";
    QTest::newRow("query and non-ASCII") << "https://example.org/dl?from=app&lang=zh#中文";
  }
  void qrReadsBack() {
    QFETCH(QString, text);
    QTemporaryDir dir;
    QImage code = renderQr(text, QColor(Qt::black), 200);
    QVERIFY(!code.isNull());
    QVERIFY(code.width() == code.height());
    // On white, with a quiet zone, as the sheet draws around it.
    QImage framed(code.width() + 64, code.height() + 64, QImage::Format_RGB32);
    framed.fill(Qt::white);
    // The image is 64 pixels larger than the code, so an offset of 32 leaves an equal margin on
    // all four sides. The painter is a temporary and ends with this statement, before the image is
    // saved.
    QPainter(&framed).drawImage(32, 32, code);
    const QString png = dir.filePath("qr.png");
    QVERIFY(framed.save(png));
    QCOMPARE(decode(png), text);
  }

  // The sheet's image is the invite address's code, dark on its white
  // frame, from the app's QR provider.
  void providerSource() {
    // The space, the reserved characters and the bare percent sign would come out changed if the
    // address were not escaped on the way into the source.
    const QString text = QStringLiteral("https://a.example/x y?z=1&w=%");
    ShareSheetModel sheet({text, &m_navigator, {}, {}});
    const QString source = sheet.qrSource();
    QCOMPARE(source, qrImageSource(text, QColor(Qt::black)));
    QVERIFY(source.startsWith(QLatin1String("image://qrcode/")));
    QrCodeImageProvider provider;
    QSize size;
    // The prefix checked above has 15 characters; what follows it is the id that the QML engine
    // would hand to the provider.
    const QImage viaProvider = provider.requestImage(source.mid(15), &size, QSize(200, 200));
    QCOMPARE(viaProvider, renderQr(text, QColor(Qt::black), 200));
    QCOMPARE(size, viaProvider.size());
  }

  void copyLink() {
    ShareSheetModel sheet({QStringLiteral("https://drovel.invalid/download"), &m_navigator, {}, {}});
    sheet.copyLink();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://drovel.invalid/download"));
    QCOMPARE(m_navigator.notes()->text(), QStringLiteral("Copied"));
    m_navigator.clearNotes();
  }

  void share_data() {
    QTest::addColumn<bool>("facility");
    QTest::addColumn<QString>("lang");
    QTest::newRow("no facility: copied") << false << "en";
    QTest::newRow("no facility, 中文") << false << "zh";
    QTest::newRow("system share") << true << "en";
  }
  void share() {
    QFETCH(bool, facility);
    QFETCH(QString, lang);
    LanguageController language(nullptr, [] { return QStringList{"en-US"}; });
    language.setSetting(lang);
    QString shared;
    // The window function is left empty, so share() passes a null window. The callback stores the
    // text before it answers, so the text is checked in the rows without a facility too.
    ShareSheetModel sheet({QStringLiteral("https://drovel.invalid/download"), &m_navigator, {},
                           [&](const QString&, const QString& text, QWindow*) {
                             shared = text;
                             return facility;
                           }});
    // A marker: it must survive when the facility takes the text and be replaced when it does not.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    sheet.share();
    const QString text = lang == "zh"
                             ? QStringLiteral("Drovel — 跨平台局域网传文件,无需云端、无需账号\nhttps://drovel.invalid/download")
                             : QStringLiteral("Drovel — cross-platform LAN file transfer. No cloud, no account.\n"
                                              "https://drovel.invalid/download");
    QCOMPARE(shared, text);
    QCOMPARE(QGuiApplication::clipboard()->text(), facility ? QStringLiteral("before") : text);
    // The note belongs to the clipboard fallback, so a successful system share must leave none
    // showing.
    QCOMPARE(m_navigator.notes()->showing(), !facility);
    if (!facility) QCOMPARE(m_navigator.notes()->text(), lang == "zh" ? QStringLiteral("已复制") : QStringLiteral("Copied"));
    m_navigator.clearNotes();
  }
};

DROVEL_TEST_MAIN(ShareSheetTest)
#include "share_sheet_test.moc"
