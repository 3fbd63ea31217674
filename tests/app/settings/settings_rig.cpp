/*
 * Drives the real app window for the settings tests and holds what they share: the stores, the
 * app, the window, the daemon and the local server. start() has to run first, since every other
 * helper works on the window and stores it makes. It stores the settings, builds the app and waits
 * until the daemon has reported the own device. The tests then find QML items by object name,
 * click them, read their text and take screenshots, while the api helpers ask the daemon directly.
 * Closing, popping and picture helpers wait for their effect and go back to English and the light
 * look, so that steps can follow each other. stop() takes everything down and fails on any QML
 * warning recorded on the way.
 */
#include "settings_rig.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include "build_info.h"
#include "navigation/navigator.h"
#include "testsupport/app_window.h"
#include "testsupport/await.h"
#include "testsupport/ns_request.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "theme/app_theme.h"

namespace settings_e2e {

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// The makers' document as the local server serves it: every kind of row
// the about page draws, and a newer version than the running one.
Json aboutDocument(const QString& downloadUrl) {
  // The order of the rows matters: the about page test addresses them by section and item, so
  // aboutItem_0_2 is the http link and aboutItem_0_3 the copy row.
  return Json{
      {"about", {{"appName", "Drovel"}, {"tagline", "局域网传文件"}, {"tagline_en", "Files across the room"}}},
      {"latestVersion", "1.0.1"},
      {"updateUrl", {{"desktop", toStd(downloadUrl)}}},
      {"announcement", "Drovel 1.0.1 is out: faster folder sends."},
      {"sections",
       Json::array({
           Json{{"title", "联系我们"},
                {"title_en", "Contact"},
                {"items", Json::array({
                              Json{{"type", "feedback"}, {"title", "反馈问题"}, {"title_en", "Send feedback"},
                                   {"subtitle", "team@drovel.invalid"}, {"url", "mailto:team@drovel.invalid"}},
                              Json{{"type", "link"}, {"icon", "GitHub"}, {"title", "源代码"},
                                   {"title_en", "Source code"}, {"url", "https://drovel.invalid/source"}},
                              Json{{"type", "link"}, {"icon", "web"}, {"title", "旧网站"}, {"title_en", "Old site"},
                                   {"subtitle", "http only"}, {"url", "http://drovel.invalid/old"}},
                              Json{{"type", "copy"}, {"icon", "wechat"}, {"title", "微信"}, {"title_en", "WeChat"},
                                   {"subtitle", "drovel_app"}},
                          })}},
           Json{{"title", ""},
                {"items", Json::array({Json{{"type", "text"}, {"align", "center"}, {"title", "用心制作"},
                                            {"title_en", "Made with care"}}})}},
       })},
  };
}

}  // namespace

QQuickItem* SettingsRig::anywhere(const QString& name) { return drovel::app::testing::findInWindow(m_window, name); }

bool SettingsRig::shown(const QString& name) {
  QQuickItem* i = anywhere(name);
  return i && shownOnScreen(i);
}

// A missing item gives a text such as "<no shareUrl>", so a failed comparison names the item
// instead of showing an empty string.
QString SettingsRig::textOf(const QString& name, QQuickItem* under) {
  QQuickItem* i = under ? findItem(under, name) : anywhere(name);
  return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

void SettingsRig::reveal(QQuickItem* target) {
  QQuickItem* list = target ? target->parentItem() : nullptr;
  // Stops at the nearest flickable whose object name ends in "List". An item outside one, such as
  // a dialog's button, is left where it is.
  while (list && !(list->inherits("QQuickFlickable") && list->objectName().endsWith(QLatin1String("List"))))
    list = list->parentItem();
  if (!list) return;
  const qreal top = target->mapToItem(list, QPointF(0, 0)).y();
  if (top >= 0 && top + target->height() <= list->height()) return;
  const qreal maxY = std::max<qreal>(0, list->property("contentHeight").toReal() - list->height() +
                                            list->property("bottomMargin").toReal());
  const qreal contentY = list->property("contentY").toReal();
  // top is measured from the visible edge of the list, so the present contentY is added. With
  // contentY 200 and top 700 in a list 600 high, the result is 860, which puts the row 40 below
  // the edge, unless maxY is smaller.
  list->setProperty("contentY", std::clamp<qreal>(contentY + top - 40, 0, maxY));
  QTest::qWait(100);
}

void SettingsRig::click(const QString& name) {
  QQuickItem* target = anywhere(name);
  QVERIFY2(target, qPrintable(name + " is missing"));
  reveal(target);
  QVERIFY2(shownOnScreen(target), qPrintable(name + " is not shown"));
  QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
}

// Gives null while the popup is still missing, closed or covered by another one, so callers can
// poll it until the named dialog is on top.
QObject* SettingsRig::topPopup(const QString& name) {
  NavHandle* h = m_app->navigator()->topPopup();
  return h && h->isOpen() && h->item() && h->item()->objectName() == name ? h->item() : nullptr;
}

void SettingsRig::waitOpened() {
  // The top popup is read again at each try, because one dialog can replace another during the
  // wait.
  QTRY_VERIFY_WITH_TIMEOUT(m_app->navigator()->topPopup() && m_app->navigator()->topPopup()->item() &&
                               m_app->navigator()->topPopup()->item()->property("opened").toBool(),
                           30000);
}

void SettingsRig::closeTopPopup() {
  // The handle may be deleted while the wait runs events; the QPointer then turns null, which
  // counts as closed.
  QPointer<NavHandle> h = m_app->navigator()->topPopup();
  QVERIFY(h);
  h->close();
  QTRY_VERIFY(!h || !h->isOpen());
}

void SettingsRig::popPages() {
  while (m_app->navigator()->pageDepth() > 0) {
    const int depth = m_app->navigator()->pageDepth();
    m_app->navigator()->popPage();
    // A pop that has no effect ends the function here, so the loop cannot run forever.
    QTRY_VERIFY(m_app->navigator()->pageDepth() < depth);
  }
  // A page's items can outlast its place in the stack, and a search by name would still find them.
  QTRY_VERIFY(!anywhere(QStringLiteral("diagnosticsPage")) && !anywhere(QStringLiteral("aboutPage")));
}

void SettingsRig::setLanguage(bool zh) {
  m_zh = zh;
  m_stores->settings().setLocale(zh ? QStringLiteral("zh") : QStringLiteral("en"));
}

void SettingsRig::grab(const QString& name, const char* look) {
  // For example settings-invite-dark-en.png. The invite test builds the same name to read the QR
  // code back, so both must change together.
  const QString path = QDir(m_shots).filePath(
      QStringLiteral("settings-%1-%2-%3.png").arg(name, QLatin1String(look), m_zh ? "zh" : "en"));
  QVERIFY2(m_window->grabWindow().save(path), qPrintable(path));
  qInfo().noquote() << "screenshot" << path;
}

void SettingsRig::shootLooks(const QString& name) {
  for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
    m_stores->settings().setThemeMode(mode);
    QTest::qWait(450);
    grab(name, look);
  }
  // The look always ends light, whatever it was before; a test that needs dark afterwards sets it
  // again.
  m_stores->settings().setThemeMode(ThemeMode::Light);
}

void SettingsRig::shootAll(const QString& name) {
  for (bool zh : {false, true}) {
    setLanguage(zh);
    shootLooks(name);
  }
  setLanguage(false);
  QTest::qWait(200);
}

// open runs once for each language, so it must be repeatable. The popup is closed again after its
// pictures, and a test that wants to use it opens it anew.
void SettingsRig::shootPopup(const QString& name, const std::function<void()>& open) {
  for (bool zh : {false, true}) {
    setLanguage(zh);
    QTest::qWait(100);
    // Compared with the count before, so a popup that was already open is not taken for the new
    // one.
    const int before = m_app->navigator()->openPopups();
    open();
    QTRY_VERIFY_WITH_TIMEOUT(m_app->navigator()->openPopups() > before, 30000);
    waitOpened();
    shootLooks(name);
    closeTopPopup();
  }
  setLanguage(false);
}

std::pair<int, Json> SettingsRig::api(const char* method, const QString& path, const Json& body) {
  return nsRequest(m_ns, port(), method, path, body, m_stores->daemonManager().apiToken());
}

Json SettingsRig::daemonConfig() { return api("GET", QStringLiteral("/config")).second; }

qint64 SettingsRig::startedAt() {
  const Json h = api("GET", QStringLiteral("/healthz")).second;
  // -1 stands for no usable answer. Tests compare two of these values to tell whether the daemon
  // was restarted.
  return h.is_object() && h.contains("startedAt") ? h["startedAt"].get<qint64>() : -1;
}

void SettingsRig::openSettingsTab() {
  popPages();
  m_app->shellState()->setTabIndex(MainShellState::Settings);
  QTRY_VERIFY(shown(QStringLiteral("settingsPage")));
  // A tab that was hidden lays its list out again with its next frames:
  // the whole list (longer than the window) is laid out before a row is
  // looked for.
  QSignalSpy frame(m_window, &QQuickWindow::frameSwapped);
  // The spy exists before the frame is asked for, so the swap cannot be missed. Without the
  // request an idle window might draw nothing and the wait would time out.
  m_window->update();
  QVERIFY(frame.wait(30000));
  QQuickItem* list = anywhere(QStringLiteral("settingsList"));
  QTRY_VERIFY(list->property("contentHeight").toReal() > list->height());
}

void SettingsRig::start() {
  // Installed before anything is built, so warnings from loading the QML count too.
  g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
  m_shots = env("DROVEL_SCREENSHOT_DIR");
  QVERIFY(QDir().mkpath(m_shots));
  m_root = env("DROVEL_E2E_ROOT");
  m_ns = env("DROVEL_E2E_NS");
  m_mode = env("DROVEL_E2E_MODE");
  m_online = m_mode == QLatin1String("online");
  QVERIFY(!m_root.isEmpty() && !m_ns.isEmpty());
  m_downloads = QDir(m_root).filePath(QStringLiteral("downloads"));
  QVERIFY(QDir().mkpath(m_downloads));
  // The running version, as the program entry sets it.
  QGuiApplication::setApplicationVersion(QString::fromLatin1(build_info::kVersion));

  AppStores::Options stores;
  stores.daemon = DaemonManagerConfig::fromEnvironment();
  if (m_online) {
    m_server = std::make_unique<FakeDaemonProcess>();
    m_server->serveHttps();
    QVERIFY(m_server->start());
    m_downloadUrl = QStringLiteral("https://127.0.0.1:%1/download").arg(m_server->port());
    // The document contains the server's own port, so it is handed over after the start.
    m_server->setControl(
        Json{{"routes", Json{{"/config.json", Json{{"body", aboutDocument(m_downloadUrl)}}}}}});
    qputenv("DROVEL_REMOTE_CONFIG_URL",
            QStringLiteral("https://127.0.0.1:%1/config.json").arg(m_server->port()).toUtf8());
    m_network = std::make_unique<TrustingNetworkManager>(m_server->certificatePath());
    QVERIFY(m_network->hasCertificate());
    // A plain pointer: m_network keeps ownership and must outlive the stores.
    stores.remoteNetwork = m_network.get();
  } else {
    // The built-in address.
    qunsetenv("DROVEL_REMOTE_CONFIG_URL");
  }

  for (const char* scheme : {"https", "http", "mailto", "file"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_links, "open");

  // The daemon is started with the stored settings: they are stored
  // first, by a set of stores made only for that.
  {
    // This set is gone at the end of the block, before m_stores is made, so the two never work on
    // the same settings at once.
    AppStores::Options first;
    first.daemon = DaemonManagerConfig::fromEnvironment();
    AppStores pre(std::move(first));
    SettingsNotifier& settings = pre.settings();
    settings.setReceiveConfirm(false);
    settings.setIntegrityCheckEnabled(false);
    settings.setDownloadDir(m_downloads);
    settings.setCustomDeviceName(QStringLiteral("Alpha"));
    settings.setThemeMode(ThemeMode::Light);
    settings.setLocale(QStringLiteral("en"));
    // What an earlier run fetched and kept.
    if (m_mode == QLatin1String("cached")) {
      pre.preferences().setText(RemoteConfigStore::kCacheKey,
                                QString::fromStdString(aboutDocument(QStringLiteral("https://drovel.invalid/download")).dump()));
      QVERIFY(pre.preferences().sync());
    }
  }
  m_stores = std::make_unique<AppStores>(std::move(stores));

  DrovelApp::Options options;
  // Fixed, so the language of the host does not decide what the app sees.
  options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
  m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
  testing::showAppWindow(*m_app, m_window);
  // A failed check inside showAppWindow returns only from there, so the failure is looked up
  // before going on.
  if (QTest::currentTestFailed()) return;
  // The window starts its daemon after the first frame.
  QTRY_VERIFY_WITH_TIMEOUT(model()->hasSelf(), 60000);
}

void SettingsRig::skipOutsideItsPass() {
  const QString name = QString::fromLatin1(QTest::currentTestFunction());
  QString pass = QStringLiteral("online");
  // The prefix of the function's name picks the pass: offlineAboutAndUpdate runs in "offline",
  // cachedDocumentWithoutNetwork in "cached", a name with neither prefix in "online".
  for (const char* p : {"offline", "cached"})
    if (name.startsWith(QLatin1String(p))) pass = QLatin1String(p);
  if (pass != m_mode) QSKIP(qPrintable(QStringLiteral("runs in the %1 pass").arg(pass)));
}

void SettingsRig::closeEverything() {
  // Also runs after a start() that failed early, when the app or the stores may not exist.
  while (NavHandle* h = m_app ? m_app->navigator()->topPopup() : nullptr) {
    QPointer<NavHandle> p(h);
    h->close();
    QTRY_VERIFY(!p || !p->isOpen());
  }
  if (m_app) {
    popPages();
    // A note left showing could satisfy the next test's check for the same text.
    m_app->navigator()->clearNotes();
  }
  if (m_stores) {
    m_stores->settings().setThemeMode(ThemeMode::Light);
    setLanguage(false);
  }
}

void SettingsRig::stop() {
  for (const char* scheme : {"https", "http", "mailto", "file"})
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  // The daemon is stopped while its manager still exists. The app goes next, since it was built on
  // a reference to the stores.
  if (m_stores) await(m_stores->daemonManager().stop());
  m_app.reset();
  m_stores.reset();
  m_server.reset();
  qInstallMessageHandler(g_previousHandler);
  // Checked last, so warnings raised while the app is torn down fail the run as well.
  QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
}

}  // namespace settings_e2e
