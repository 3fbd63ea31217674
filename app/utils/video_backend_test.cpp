// libmpv set-up: works here, and a failing set-up only reports.
#include <QtTest>
#include <clocale>

#include "utils/video_backend.h"

using namespace drovel::app;

class VideoBackendTest : public QObject {
  Q_OBJECT
 private slots:
  void initialises() {
    std::setlocale(LC_ALL, "");  // as QGuiApplication leaves it
    const VideoBackend b = VideoBackend::initialize();
    QVERIFY2(b.available(), qPrintable(b.error()));
    QCOMPARE(QString::fromLatin1(std::setlocale(LC_NUMERIC, nullptr)), QStringLiteral("C"));
  }

  void failureOnlyReports() {
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^video previews disabled: libmpv option"));
    const VideoBackend b = VideoBackend::initialize({{"no-such-option-here", "1"}});
    QVERIFY(!b.available());
    QVERIFY(b.error().contains("no-such-option-here"));
  }

  void optionsKeepOutsideCodeOut() {
    const auto o = VideoBackend::baseOptions();
    for (const char* name : {"config", "load-scripts", "ytdl", "terminal", "osc"}) {
      QVERIFY2(o.contains({QByteArray(name), QByteArray("no")}), name);
    }
  }
};

QTEST_GUILESS_MAIN(VideoBackendTest)
#include "video_backend_test.moc"
