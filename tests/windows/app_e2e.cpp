// The Windows app end to end, under Wine: the application root the program
// entry builds (AppStores and DrovelApp, the real QML) in a real window on
// an Xvfb display, inside side a of a namespace pair made by app_wine.py,
// with the real drovel-daemon.exe started by the window. The Linux daemon
// ("Beta") runs in side b, started and driven by app_wine.py: this program
// sees its card, then says it is ready (a file in the test's folder), after
// which Beta sends a file that must land in the window's download folder.
// Screenshots in the light and the dark look go to $DROVEL_SCREENSHOT_DIR.
// This program is a test entry point only.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>

#include <windows.h>

#include "app.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "testsupport/app_window.h"
#include "testsupport/await.h"
#include "testsupport/quick_items.h"
#include "testsupport/window_shots.h"
#include "theme/app_theme.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::await;
using drovel::app::testing::centreOf;
using drovel::app::testing::findInWindow;
using drovel::app::testing::findItem;
using drovel::app::testing::screenshotBothLooks;
using drovel::app::testing::g_previousHandler;
using drovel::app::testing::g_qmlWarnings;
using drovel::app::testing::recordQmlWarnings;
using drovel::app::testing::shownOnScreen;

namespace {
QString env(const char* name) { return qEnvironmentVariable(name); }
}  // namespace

class WindowsAppE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  QString m_shots;
  bool m_zh = false;
  QString m_root;
  QString m_downloads;
  QString m_keyB;

  DevicesViewModel* vm() { return m_app->devices(); }

  QQuickItem* anywhere(const QString& name) { return findInWindow(m_window, name); }
  bool shown(const QString& name, QQuickItem* under = nullptr) {
    QQuickItem* i = under ? findItem(under, name) : anywhere(name);
    return i && shownOnScreen(i);
  }
  QQuickItem* card() { return anywhere(QStringLiteral("deviceCard_") + m_keyB); }
  bool askingOpened() {
    NavHandle* top = m_app->navigator()->topPopup();
    return top && top->item() && top->item()->objectName() == QLatin1String("receiveConfirmDialog") &&
           top->item()->property("opened").toBool();
  }

  void screenshot(const QString& name) {
    QVERIFY(screenshotBothLooks(m_window, m_stores->settings(), m_shots, QStringLiteral("windows-") + name,
                                m_zh ? QStringLiteral("zh") : QStringLiteral("en"), 600));
  }

 private slots:
  void initTestCase() {
    g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
    m_shots = env("DROVEL_SCREENSHOT_DIR");
    QVERIFY(QDir().mkpath(m_shots));
    m_zh = env("DROVEL_E2E_LOCALE") == QLatin1String("zh");
    m_root = env("DROVEL_E2E_ROOT");
    m_keyB = env("DROVEL_E2E_PEER_KEY");
    QVERIFY(!m_root.isEmpty() && !m_keyB.isEmpty());
    m_downloads = QDir(m_root).filePath(QStringLiteral("windows-downloads"));
    QVERIFY(QDir().mkpath(m_downloads));

    // Stored first, by a set of stores made only for that, so the daemon
    // starts with them. Receiving asks first, as it does by default.
    auto makeStores = [] {
      AppStores::Options stores;
      stores.daemon = DaemonManagerConfig::fromEnvironment();
      return std::make_unique<AppStores>(std::move(stores));
    };
    {
      auto first = makeStores();
      SettingsNotifier& settings = first->settings();
      settings.setReceiveConfirm(true);
      settings.setDownloadDir(QDir::toNativeSeparators(m_downloads));
      settings.setCustomDeviceName(QStringLiteral("Alpha"));
      settings.setThemeMode(ThemeMode::Light);
      settings.setLocale(m_zh ? QStringLiteral("zh") : QStringLiteral("en"));
    }
    m_stores = makeStores();

    DrovelApp::Options options;
    options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
    m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
    testing::showAppWindow(*m_app, m_window, {}, 30000);
  }

  void cleanupTestCase() {
    if (m_stores) await(m_stores->daemonManager().stop());
    m_app.reset();
    m_stores.reset();
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
  }

  // The window starts drovel-daemon.exe; its own card turns up green and
  // the Linux peer's card follows.
  void theLinuxPeerIsListed() {
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(vm()->healthStatus(), int(DaemonHealthStatus::Online), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(card() && shownOnScreen(card()), 90000);
    QCOMPARE(findItem(card(), QStringLiteral("cardName"))->property("text").toString(), QStringLiteral("Beta"));
    QVERIFY(!shown(QStringLiteral("devicesEmptyState")));
    screenshot(QStringLiteral("peer"));
  }

  // Beta sends a file (app_wine.py, once it sees the ready file); the
  // window asks, the user accepts, the file lands whole in the download
  // folder and the card is back at rest.
  void aFileFromLinuxLands() {
    const QString expected = env("DROVEL_E2E_FILE_NAME");
    const qint64 size = env("DROVEL_E2E_FILE_SIZE").toLongLong();
    QVERIFY(!expected.isEmpty() && size > 0);
    QFile ready(QDir(m_root).filePath(QStringLiteral("ready")));
    QVERIFY(ready.open(QIODevice::WriteOnly));
    ready.close();

    // Clicked once the dialog stands still: its opening transition moves it.
    QTRY_VERIFY_WITH_TIMEOUT(askingOpened(), 120000);
    QQuickItem* accept = anywhere(QStringLiteral("receiveAccept"));
    QVERIFY(accept && shownOnScreen(accept));
    QCOMPARE(anywhere(QStringLiteral("receiveDeviceName"))->property("text").toString(), QStringLiteral("Beta"));
    screenshot(QStringLiteral("incoming"));
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(accept));

    const QString landed = QDir(m_downloads).filePath(expected);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(landed).size(), size, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("cardProgress"), card()), 60000);
    screenshot(QStringLiteral("received"));
    QCOMPARE(findItem(card(), QStringLiteral("cardName"))->property("text").toString(), QStringLiteral("Beta"));
  }
};

// QTEST_MAIN, ended as app_unit_tests ends under Wine (testsupport/runner_main.cpp):
// ExitProcess can wait for ever in the libraries' detach handlers there.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  WindowsAppE2E test;
  const int rc = QTest::qExec(&test, argc, argv);
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
}
#include "app_e2e.moc"
