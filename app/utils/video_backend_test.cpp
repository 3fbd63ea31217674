// libmpv set-up: works here, and a failing set-up (a missing library, a
// refused option) only reports.
#include <QtTest>
#include <clocale>

#include "testsupport/test_main.h"
#include "utils/video_backend.h"

using namespace drovel::app;

class VideoBackendTest : public QObject {
  Q_OBJECT
 private slots:
  void initialises() {
    std::setlocale(LC_ALL, "");  // as QGuiApplication leaves it
    const VideoBackend b = VideoBackend::initialize();
    QVERIFY2(b.available(), qPrintable(b.error()));
    // A null locale only reads the category. The environment's locale may write a decimal comma,
    // while libmpv demands "C" for LC_NUMERIC, so that category has to read "C" once initialize()
    // has run.
    QCOMPARE(QString::fromLatin1(std::setlocale(LC_NUMERIC, nullptr)), QStringLiteral("C"));
    QVERIFY(b.client() && b.client()->create);
  }

  void missingLibraryOnlyReports() {
    // Registered before the call that warns. QtTest fails the function when no matching message
    // arrives, so the warning is itself part of what is checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^video previews disabled: libmpv could not be loaded: "));
    const VideoBackend b = VideoBackend::initialize({}, QStringLiteral("drovel-no-such-mpv"));
    QVERIFY(!b.available());
    QVERIFY2(b.error().contains("drovel-no-such-mpv"), qPrintable(b.error()));
    QCOMPARE(b.client(), nullptr);
  }

  void failureOnlyReports() {
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^video previews disabled: libmpv option"));
    // The library name keeps its default, so loading goes as in initialises() and the unknown
    // option alone makes the difference.
    const VideoBackend b = VideoBackend::initialize({{"no-such-option-here", "1"}});
    QVERIFY(!b.available());
    QVERIFY(b.error().contains("no-such-option-here"));
    QCOMPARE(b.client(), nullptr);
  }

  void optionsKeepOutsideCodeOut() {
    const auto o = VideoBackend::baseOptions();
    for (const char* name : {"config", "load-scripts", "ytdl", "terminal", "osc"}) {
      QVERIFY2(o.contains({QByteArray(name), QByteArray("no")}), name);
    }
  }
};

DROVEL_TEST_GUILESS_MAIN(VideoBackendTest)
#include "video_backend_test.moc"
