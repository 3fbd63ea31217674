/*
 * Drives the real window and its daemon, plus a second daemon in the other network namespace, for
 * end-to-end tests. setUpWindow() reads the run's environment, stores the settings and builds the
 * app on its stores; startBeta() launches the peer and learns the port, token and device id that
 * apiB() then uses. The helpers find items by name, wait for them to settle and click them.
 * tearDownWindow() stops the daemons, destroys the app before its stores and then checks the QML
 * warnings gathered since set-up.
 */
#include "testsupport/window_e2e.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include "bridge/daemon_files.h"
#include "navigation/navigator.h"
#include "testsupport/app_window.h"
#include "testsupport/await.h"
#include "testsupport/file_probes.h"
#include "testsupport/ns_request.h"
#include "testsupport/quick_items.h"
#include "theme/app_theme.h"
#include "testsupport/test_waits.h"
#include "testsupport/window_shots.h"

namespace drovel::app::testing {

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

}  // namespace

void writeRandomFile(const QString& path, qsizetype size) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // Written in blocks of 1 MiB, each filled with 262144 random 32-bit words. The last write is cut
  // to what remains: for 1.5 MiB, the second block writes only 512 KiB.
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qsizetype done = 0; done < size; done += block.size()) {
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    f.write(block.constData(), std::min<qsizetype>(block.size(), size - done));
  }
}

void WindowE2E::setUpWindow(const QString& shotPrefix, const std::function<void(SettingsNotifier&)>& prepare) {
  // The earlier handler is kept, because tearDownWindow() puts it back.
  g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
  m_shotPrefix = shotPrefix;
  m_shots = env("DROVEL_SCREENSHOT_DIR");
  QVERIFY(QDir().mkpath(m_shots));
  m_zh = env("DROVEL_E2E_LOCALE") == QLatin1String("zh");
  m_root = env("DROVEL_E2E_ROOT");
  m_nsA = env("DROVEL_E2E_NS_A");
  m_nsB = env("DROVEL_E2E_NS_B");
  m_ipA = env("DROVEL_E2E_IP_A");
  m_ipB = env("DROVEL_E2E_IP_B");
  QVERIFY(!m_root.isEmpty() && !m_nsB.isEmpty());
  QVERIFY(QDir().mkpath(work()) && QDir().mkpath(downloadsA()));

  // The daemon is started with the stored settings: they are stored
  // first, by a set of stores made only for that.
  auto makeStores = [] {
    AppStores::Options stores;
    stores.daemon = DaemonManagerConfig::fromEnvironment();
    return std::make_unique<AppStores>(std::move(stores));
  };
  {
    // Lives only in this block, so these stores are gone before the second set is made on the same
    // data.
    auto first = makeStores();
    SettingsNotifier& settings = first->settings();
    settings.setDownloadDir(downloadsA());
    settings.setCustomDeviceName(QStringLiteral("Alpha"));
    settings.setThemeMode(ThemeMode::Light);
    settings.setLocale(m_zh ? QStringLiteral("zh") : QStringLiteral("en"));
    prepare(settings);
  }
  m_stores = makeStores();

  DrovelApp::Options options;
  options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
  m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
  m_backgroundAtLoad = m_app->theme()->pageBackground();
  showAppWindow(*m_app, m_window, [this] { m_notificationErrorAtLoad = m_stores->notifications().lastError(); });
}

void WindowE2E::closePopups() {
  while (NavHandle* h = m_app ? m_app->navigator()->topPopup() : nullptr) {
    // The handle may be deleted while it closes, so a cleared pointer counts as closed too. If the
    // wait fails, the check returns from the function, and the loop cannot spin forever on a popup
    // that stays.
    QPointer<NavHandle> p(h);
    h->close();
    QTRY_VERIFY(!p || !p->isOpen());
  }
}

void WindowE2E::closePopupsAndPages() {
  closePopups();
  Navigator* nav = m_app ? m_app->navigator() : nullptr;
  while (nav && nav->pageDepth() > 0) {
    // Noted before the pop because the depth may fall only later; waiting for it keeps one pop
    // from being issued on top of another.
    const int depth = nav->pageDepth();
    nav->popPage();
    QTRY_VERIFY(nav->pageDepth() < depth);
  }
}

void WindowE2E::tearDownWindow() {
  // The daemon manager belongs to the stores, so its daemon is stopped while they still exist. The
  // app goes next, as it was built on a reference to them.
  if (m_stores) await(m_stores->daemonManager().stop());
  m_app.reset();
  m_stores.reset();
  stopBeta();
  // Comes after the app is destroyed, so warnings raised during destruction are recorded as well.
  qInstallMessageHandler(g_previousHandler);
  QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
}

QQuickItem* WindowE2E::item(const QString& name, QQuickItem* under) {
  // Without `under`, only the window's content is searched; shown() and text() fall back to
  // anywhere(), which reaches the overlay too.
  return findItem(under ? under : m_window->contentItem(), name);
}

QQuickItem* WindowE2E::anywhere(const QString& name) { return findInWindow(m_window, name); }

bool WindowE2E::shown(const QString& name, QQuickItem* under) {
  QQuickItem* i = under ? findItem(under, name) : anywhere(name);
  return i && shownOnScreen(i);
}

void WindowE2E::click(QQuickItem* target) {
  // A failed check returns from this function only: the calling test goes on unless it looks at
  // the failure itself.
  QVERIFY(target);
  QVERIFY2(shownOnScreen(target), qPrintable(target->objectName() + " is not shown"));
  QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
}

void WindowE2E::installOpenStandIn() {
  // The root is read from the environment here, since m_root is still empty before setUpWindow().
  const QString bin = QDir(qEnvironmentVariable("DROVEL_E2E_ROOT")).filePath(QStringLiteral("bin"));
  const QString script = bin + QStringLiteral("/xdg-open");
  // The script appends its first argument as one line to opened.log. arg() fills in just the
  // numbered %1, so the %s stays for printf.
  writeTestFile(script, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1/opened.log'\n")
                            .arg(qEnvironmentVariable("DROVEL_E2E_ROOT"))
                            .toUtf8());
  QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                            QFile::ExeOther));
  qputenv("PATH", (bin + u':' + qEnvironmentVariable("PATH")).toLocal8Bit());
}

QStringList WindowE2E::opened() const {
  QFile log(QDir(qEnvironmentVariable("DROVEL_E2E_ROOT")).filePath(QStringLiteral("opened.log")));
  if (!log.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void WindowE2E::press(QQuickItem* target) {
  QVERIFY(target);
  QPointer<QQuickItem> item(target);
  // Lies outside the window, so the first sample can never count as settled and at least two equal
  // ones are needed.
  QPoint last(-1, -1);
  const bool settled = QTest::qWaitFor(
      [&] {
        if (!item) return false;
        const QPoint at = centreOf(item);
        // Settled means the same centre twice in a row, inside the window. With a window height of
        // 760 and centres at y = 900, 700, 640, 640, the fourth sample ends the wait.
        const bool still = at == last && QRect(QPoint(0, 0), m_window->size()).contains(at);
        last = at;
        // Spaces the samples 100 ms apart while events keep running, so a sliding sheet moves on
        // between them.
        if (!still) QTest::qWait(100);
        return still;
      },
      30000);
  QVERIFY2(item && settled, qPrintable(target->objectName() + " did not settle in the window"));
  click(item);
}

QString WindowE2E::text(const QString& name, QQuickItem* under) {
  QQuickItem* i = under ? item(name, under) : anywhere(name);
  // A missing item gives "<no name>" with the name filled in, so a failed comparison shows which
  // item was absent rather than an empty text.
  return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

void WindowE2E::screenshot(const QString& name) {
  QVERIFY(screenshotBothLooks(m_window, m_stores->settings(), m_shots, m_shotPrefix + QLatin1Char('-') + name,
                              m_zh ? QStringLiteral("zh") : QStringLiteral("en")));
}

std::pair<int, Json> WindowE2E::apiA(const char* method, const QString& path, const Json& body) {
  // Port and token are asked of the daemon manager at each call, whereas apiB() uses the values
  // that the last startBeta() stored.
  return nsRequest(m_nsA, portA(), method, path, body, m_stores->daemonManager().apiToken());
}

std::pair<int, Json> WindowE2E::apiB(const char* method, const QString& path, const Json& body) {
  return nsRequest(m_nsB, m_portB, method, path, body, m_tokenB);
}

void WindowE2E::startBeta(bool receiveConfirm) {
  const QString dir = betaDir();
  QVERIFY(QDir().mkpath(dir + QStringLiteral("/tmp")));
  // A port file left by an earlier run would end the wait below at once and give the old port.
  QFile::remove(dir + QStringLiteral("/port"));
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // Drops the inherited DROVEL_ variables so that the window's own configuration does not reach
  // Beta; those it needs are set below. keys() returns a copy, which makes removing inside the
  // loop sound.
  for (const QString& k : e.keys())
    if (k.startsWith(QLatin1String("DROVEL_"))) e.remove(k);
  e.insert(QStringLiteral("HOME"), dir);
  e.insert(QStringLiteral("TMPDIR"), dir + QStringLiteral("/tmp"));
  e.insert(QStringLiteral("DROVEL_APP_DATA_DIR"), dir + QStringLiteral("/app"));
  e.insert(QStringLiteral("DROVEL_DOWNLOAD_DIR"), dir + QStringLiteral("/downloads"));
  e.insert(QStringLiteral("DROVEL_PORT_FILE"), dir + QStringLiteral("/port"));
  e.insert(QStringLiteral("DROVEL_DEVICE_NAME"), QStringLiteral("Beta"));
  e.insert(QStringLiteral("DROVEL_RECEIVE_CONFIRM"), receiveConfirm ? QStringLiteral("1") : QStringLiteral("0"));
  m_beta.setProcessEnvironment(e);
  // Appended: a restarted Beta keeps the log of the first.
  m_beta.setStandardOutputFile(QDir(m_root).filePath(QStringLiteral("beta.log")), QIODevice::Append);
  m_beta.setProcessChannelMode(QProcess::MergedChannels);
  // env() reads this process's environment, so the variables removed from `e` are still available
  // here.
  m_beta.start(env("DROVEL_E2E_NETNS_PAIR"), {QStringLiteral("exec"), env("DROVEL_E2E_PAIR_ID"), QStringLiteral("b"),
                                              QStringLiteral("--"), env("DROVEL_DAEMON_PATH")});
  QVERIFY(m_beta.waitForStarted());
  // Waits for content, not mere existence; a missing file has size 0 and keeps the wait going.
  QTRY_VERIFY_WITH_TIMEOUT(QFile(dir + QStringLiteral("/port")).size() > 0, 30000);
  m_portB = daemon_files::readPortFile(dir + QStringLiteral("/port")).value_or(0);
  QVERIFY(m_portB > 0);
  // Written before the port file.
  m_tokenB = daemon_files::readApiToken(dir + QStringLiteral("/app/api_token")).value_or(QByteArray());
  QVERIFY(!m_tokenB.isEmpty());
  // A written port does not yet prove that requests are answered, so /healthz is polled until it
  // gives 200 before /self is read.
  QTRY_COMPARE_WITH_TIMEOUT(apiB("GET", QStringLiteral("/healthz")).first, 200, 30000);
  const auto self = apiB("GET", QStringLiteral("/self"));
  m_keyB = fromStd(self.second["DeviceID"].get<std::string>());
  QVERIFY(!m_keyB.isEmpty());
}

void WindowE2E::stopBeta() {
  // Returns at once when Beta was never started or has already ended, so teardown can call it
  // unconditionally.
  if (m_beta.state() == QProcess::NotRunning) return;
  m_beta.terminate();
  // Allows 15 s for an orderly end, then kills the process and waits up to 5 s more.
  if (!m_beta.waitForFinished(15000)) {
    m_beta.kill();
    m_beta.waitForFinished(5000);
  }
}

}  // namespace drovel::app::testing
