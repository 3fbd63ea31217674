// The settings tab and what it leads to, end to end: the application root
// the program entry builds (AppStores and DrovelApp, the real QML) in a real
// window on an Xvfb display, inside a namespace made by run.py, with the
// real drovel-daemon started by the window.
//
// Online (DROVEL_E2E_MODE "online", side a of a namespace pair): the remote
// configuration comes from a local HTTPS server on 127.0.0.1 of that side
// (tests/app/fake_daemon.py with a certificate made at the start), trusted
// through a network manager handed to the stores, as the program's own
// would be. Offline ("offline", a namespace with only its loopback): the
// built-in address, which cannot be reached there.
//
// Links the app hands to the system go to a recorder
// (QDesktopServices::setUrlHandler), never to a browser or mail program.
// Screenshots in the light and the dark look, in English and in Chinese, go
// to $DROVEL_SCREENSHOT_DIR. This program is a test entry point only.
#include <signal.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app.h"
#include "bridge/daemon_files.h"
#include "build_info.h"
#include "navigation/navigator.h"
#include "pages/settings/settings_page_model.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/ns_request.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "testsupport/trusting_network.h"
#include "testsupport/recorders.h"
#include "theme/app_theme.h"
#include "utils/file_dialogs.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

// The makers' document as the local server serves it: every kind of row
// the about page draws, and a newer version than the running one.
Json aboutDocument(const QString& downloadUrl) {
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

class SettingsE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonProcess> m_server;  // the makers' host (online)
  std::unique_ptr<TrustingNetworkManager> m_network;
  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  UrlRecorder m_links;
  QString m_shots;
  QString m_root;
  QString m_ns;
  QString m_downloads;
  QString m_downloadUrl;
  QString m_mode;  // "online", "offline" or "cached" (see run.py)
  bool m_online = false;
  bool m_zh = false;  // the language now set

  SettingsPageModel* model() { return m_app->settingsPage(); }
  int port() { return m_stores->daemonManager().port(); }
  QString L(const char* en, const char* zh) const { return QString::fromUtf8(m_zh ? zh : en); }

  QQuickItem* anywhere(const QString& name) { return drovel::app::testing::findInWindow(m_window, name); }
  bool shown(const QString& name) {
    QQuickItem* i = anywhere(name);
    return i && shownOnScreen(i);
  }
  QString textOf(const QString& name, QQuickItem* under = nullptr) {
    QQuickItem* i = under ? findItem(under, name) : anywhere(name);
    return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
  }
  // Scrolls the list the item is in (the settings tab, the about page)
  // so that the item is inside it.
  void reveal(QQuickItem* target) {
    QQuickItem* list = target ? target->parentItem() : nullptr;
    while (list && !(list->inherits("QQuickFlickable") && list->objectName().endsWith(QLatin1String("List"))))
      list = list->parentItem();
    if (!list) return;
    const qreal top = target->mapToItem(list, QPointF(0, 0)).y();
    if (top >= 0 && top + target->height() <= list->height()) return;
    const qreal maxY = std::max<qreal>(0, list->property("contentHeight").toReal() - list->height() +
                                              list->property("bottomMargin").toReal());
    const qreal contentY = list->property("contentY").toReal();
    list->setProperty("contentY", std::clamp<qreal>(contentY + top - 40, 0, maxY));
    QTest::qWait(100);
  }
  void click(const QString& name) {
    QQuickItem* target = anywhere(name);
    QVERIFY2(target, qPrintable(name + " is missing"));
    reveal(target);
    QVERIFY2(shownOnScreen(target), qPrintable(name + " is not shown"));
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centreOf(target));
  }
  // The dialog or sheet on top, when it is the one named.
  QObject* topPopup(const QString& name) {
    NavHandle* h = m_app->navigator()->topPopup();
    return h && h->isOpen() && h->item() && h->item()->objectName() == name ? h->item() : nullptr;
  }
  // The popup on top has played its opening transition (until then it
  // is not where the clicks go).
  void waitOpened() {
    QTRY_VERIFY_WITH_TIMEOUT(m_app->navigator()->topPopup() && m_app->navigator()->topPopup()->item() &&
                                 m_app->navigator()->topPopup()->item()->property("opened").toBool(),
                             30000);
  }
  void closeTopPopup() {
    QPointer<NavHandle> h = m_app->navigator()->topPopup();
    QVERIFY(h);
    h->close();
    QTRY_VERIFY(!h || !h->isOpen());
  }
  // Every page closed and gone from the screen (a page that leaves
  // takes the clicks until its exit transition has played).
  void popPages() {
    while (m_app->navigator()->pageDepth() > 0) {
      const int depth = m_app->navigator()->pageDepth();
      m_app->navigator()->popPage();
      QTRY_VERIFY(m_app->navigator()->pageDepth() < depth);
    }
    QTRY_VERIFY(!anywhere(QStringLiteral("diagnosticsPage")) && !anywhere(QStringLiteral("aboutPage")));
  }

  void setLanguage(bool zh) {
    m_zh = zh;
    m_stores->settings().setLocale(zh ? QStringLiteral("zh") : QStringLiteral("en"));
  }
  void grab(const QString& name, const char* look) {
    const QString path = QDir(m_shots).filePath(
        QStringLiteral("settings-%1-%2-%3.png").arg(name, QLatin1String(look), m_zh ? "zh" : "en"));
    QVERIFY2(m_window->grabWindow().save(path), qPrintable(path));
    qInfo().noquote() << "screenshot" << path;
  }
  // The screen as it is, in the light and the dark look, in the language now set.
  void shootLooks(const QString& name) {
    for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
      m_stores->settings().setThemeMode(mode);
      QTest::qWait(450);
      grab(name, look);
    }
    m_stores->settings().setThemeMode(ThemeMode::Light);
  }
  // A page (shown through bindings, so it follows the language at once)
  // in both languages and both looks; English and light again after.
  void shootAll(const QString& name) {
    for (bool zh : {false, true}) {
      setLanguage(zh);
      shootLooks(name);
    }
    setLanguage(false);
    QTest::qWait(200);
  }
  // A dialog or sheet takes its texts when it opens: it is opened once
  // per language by `open`, pictured in both looks and closed.
  void shootPopup(const QString& name, const std::function<void()>& open) {
    for (bool zh : {false, true}) {
      setLanguage(zh);
      QTest::qWait(100);
      const int before = m_app->navigator()->openPopups();
      open();
      QTRY_VERIFY_WITH_TIMEOUT(m_app->navigator()->openPopups() > before, 30000);
      waitOpened();
      shootLooks(name);
      closeTopPopup();
    }
    setLanguage(false);
  }

  std::pair<int, Json> api(const char* method, const QString& path, const Json& body = Json()) {
    return nsRequest(m_ns, port(), method, path, body, m_stores->daemonManager().apiToken());
  }
  Json daemonConfig() { return api("GET", QStringLiteral("/config")).second; }
  qint64 startedAt() {
    const Json h = api("GET", QStringLiteral("/healthz")).second;
    return h.is_object() && h.contains("startedAt") ? h["startedAt"].get<qint64>() : -1;
  }

  void openSettingsTab() {
    popPages();
    m_app->shellState()->setTabIndex(MainShellState::Settings);
    QTRY_VERIFY(shown(QStringLiteral("settingsPage")));
    // A tab that was hidden lays its list out again with its next frames:
    // the whole list (longer than the window) is laid out before a row is
    // looked for.
    QSignalSpy frame(m_window, &QQuickWindow::frameSwapped);
    m_window->update();
    QVERIFY(frame.wait(30000));
    QQuickItem* list = anywhere(QStringLiteral("settingsList"));
    QTRY_VERIFY(list->property("contentHeight").toReal() > list->height());
  }

 private slots:
  void initTestCase() {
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
      m_server->setControl(
          Json{{"routes", Json{{"/config.json", Json{{"body", aboutDocument(m_downloadUrl)}}}}}});
      qputenv("DROVEL_REMOTE_CONFIG_URL",
              QStringLiteral("https://127.0.0.1:%1/config.json").arg(m_server->port()).toUtf8());
      m_network = std::make_unique<TrustingNetworkManager>(m_server->certificatePath());
      QVERIFY(m_network->hasCertificate());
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
    options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
    m_app = std::make_unique<DrovelApp>(*m_stores, std::move(options));
    QVERIFY(m_app->load());
    m_window = m_app->window();
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_window->resize(1024, 760);
    QTRY_COMPARE(m_window->contentItem()->width(), qreal(1024));
    // The window starts its daemon after the first frame.
    QTRY_VERIFY_WITH_TIMEOUT(model()->hasSelf(), 60000);
  }

  // A function runs in the pass its name begins with ("offline",
  // "cached"); the others need the local document server (online).
  void init() {
    const QString name = QString::fromLatin1(QTest::currentTestFunction());
    QString pass = QStringLiteral("online");
    for (const char* p : {"offline", "cached"})
      if (name.startsWith(QLatin1String(p))) pass = QLatin1String(p);
    if (pass != m_mode) QSKIP(qPrintable(QStringLiteral("runs in the %1 pass").arg(pass)));
  }

  // A step that failed leaves no dialog, sheet or page over the next one.
  void cleanup() {
    while (NavHandle* h = m_app ? m_app->navigator()->topPopup() : nullptr) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    if (m_app) {
      popPages();
      m_app->navigator()->clearNotes();
    }
    if (m_stores) {
      m_stores->settings().setThemeMode(ThemeMode::Light);
      setLanguage(false);
    }
  }

  void cleanupTestCase() {
    for (const char* scheme : {"https", "http", "mailto", "file"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    if (m_stores) await(m_stores->daemonManager().stop());
    m_app.reset();
    m_stores.reset();
    m_server.reset();
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
  }

  // The own device as the daemon reports it; every row with its value.
  void theTabShowsTheDeviceAndEverySetting() {
    openSettingsTab();
    const Json self = api("GET", QStringLiteral("/self")).second;
    const QString id = fromStd(self["DeviceID"].get<std::string>());
    QVERIFY(id.size() > 16);
    QVERIFY(!shown(QStringLiteral("serviceNotConnectedRow")));
    QCOMPARE(textOf(QStringLiteral("deviceNameRowSubtitle")), QStringLiteral("Alpha"));
    QCOMPARE(textOf(QStringLiteral("deviceIdRowSubtitle")), id.left(16) + QStringLiteral("..."));
    QTRY_VERIFY_WITH_TIMEOUT(!model()->connectCode().isEmpty(), 30000);
    QCOMPARE(textOf(QStringLiteral("downloadDirRowSubtitle")), m_downloads);
    QCOMPARE(textOf(QStringLiteral("conflictRowSubtitle")), QStringLiteral("Auto Rename"));
    QCOMPARE(textOf(QStringLiteral("confirmRowSubtitle")), QStringLiteral("No Confirmation"));
    QCOMPARE(textOf(QStringLiteral("themeRowSubtitle")), QStringLiteral("Light"));
    QCOMPARE(textOf(QStringLiteral("languageRowSubtitle")), QStringLiteral("English"));
    QVERIFY(!anywhere(QStringLiteral("tlsSwitch"))->isEnabled());
    // The first check ran after the first frame and found 1.0.1.
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("updateDot")), 30000);
    shootAll(QStringLiteral("top"));
    QQuickItem* list = anywhere(QStringLiteral("settingsList"));
    list->setProperty("contentY", std::max<qreal>(0, list->property("contentHeight").toReal() - list->height() + 100));
    shootAll(QStringLiteral("bottom"));
    list->setProperty("contentY", 0);

    // "Connect Code" copies the connection link.
    click(QStringLiteral("connectCodeRow"));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("drovel://") + model()->connectCode());
    NoteQueue* notes = m_app->navigator()->notes();
    QTRY_VERIFY(notes->showing() && notes->text() == QStringLiteral("Copy connection link"));
  }

  // The name sheet: it starts with the stored name, and blanks around the
  // new one are dropped.
  void theNameSheetRenamesTheDevice() {
    openSettingsTab();
    shootPopup(QStringLiteral("name-sheet"), [this] { click(QStringLiteral("deviceNameRow")); });
    click(QStringLiteral("deviceNameRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deviceNameField")), 30000);
    QQuickItem* field = anywhere(QStringLiteral("deviceNameField"));
    QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 30000);
    QCOMPARE(field->property("text").toString(), QStringLiteral("Alpha"));
    field->setProperty("text", QStringLiteral("  Gamma  "));
    click(QStringLiteral("deviceNameOk"));
    QTRY_COMPARE(m_stores->settings().customDeviceName(), QStringLiteral("Gamma"));
    QTRY_COMPARE(textOf(QStringLiteral("deviceNameRowSubtitle")), QStringLiteral("Gamma"));
  }

  // A folder chosen in the folder dialog is stored and the daemon is
  // started again with it.
  void aPickedFolderRestartsTheDaemon() {
    openSettingsTab();
    const qint64 before = startedAt();
    QVERIFY(before > 0);
    QCOMPARE(fromStd(daemonConfig()["downloadDir"].get<std::string>()), m_downloads);
    const QString picked = QDir(m_root).filePath(QStringLiteral("picked"));
    QVERIFY(QDir().mkpath(picked));

    click(QStringLiteral("downloadDirRow"));
    QTRY_VERIFY_WITH_TIMEOUT(m_app->fileDialogs()->openDialog() != nullptr, 30000);
    QObject* dialog = m_app->fileDialogs()->openDialog();
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Select download directory"));
    QTest::qWait(400);
    grab(QStringLiteral("folder-dialog"), "light");
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(picked));
    dialog->setProperty("selectedFolder", QUrl::fromLocalFile(picked));
    QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));

    QTRY_COMPARE(m_stores->settings().value().downloadDir, picked);
    QTRY_COMPARE(textOf(QStringLiteral("downloadDirRowSubtitle")), picked);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          const Json c = daemonConfig();
          return c.is_object() && fromStd(c.value("downloadDir", std::string())) == picked;
        }(),
        60000);
    const qint64 after = startedAt();
    QVERIFY2(after > 0 && after != before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
    QTRY_VERIFY_WITH_TIMEOUT(model()->hasSelf(), 30000);
  }

  // The two switches show that they apply, then the running daemon has
  // the value; it is not restarted for them (a restart would break the
  // transfers in flight). The daemon is held (SIGSTOP) while the applying
  // look is pictured, so the look lasts; it answers once let go.
  void theSwitchesApplyWithoutARestart() {
    openSettingsTab();
    QTRY_VERIFY_WITH_TIMEOUT(startedAt() > 0, 30000);
    const qint64 before = startedAt();
    const auto portFile = daemon_files::readPortFileInfo(m_stores->daemonManager().config().portFile);
    QVERIFY(portFile && portFile->pid && *portFile->pid > 1);
    const pid_t daemonPid = static_cast<pid_t>(*portFile->pid);
    struct Case {
      const char* row;
      const char* key;
      bool zh;
      RestartingSwitchModel* model;
    };
    for (const Case& c : {Case{"confirmRow", "receiveConfirm", false, model()->confirmSwitch()},
                          Case{"integrityRow", "integrityCheckEnabled", true, model()->integritySwitch()}}) {
      const QString row = QString::fromLatin1(c.row);
      setLanguage(c.zh);
      QTest::qWait(200);
      QVERIFY(!c.model->checked());
      QCOMPARE(daemonConfig()[c.key].get<bool>(), false);

      QCOMPARE(::kill(daemonPid, SIGSTOP), 0);
      click(row + QStringLiteral("Switch"));
      QVERIFY(c.model->applying());
      // The chosen value shows at once, with the ring, the pill and the
      // explanation, and the switch cannot be operated.
      QVERIFY(c.model->checked());
      QTRY_VERIFY(shown(row + QStringLiteral("Ring")));
      QVERIFY(shown(row + QStringLiteral("ApplyingPill")));
      QCOMPARE(textOf(row + QStringLiteral("Subtitle")),
               L("The service is restarting in the background. The device list will recover shortly.",
                 "服务正在平滑重启，设备列表会很快恢复。"));
      QVERIFY(!anywhere(row + QStringLiteral("Switch"))->isEnabled());
      QVERIFY(anywhere(row + QStringLiteral("Switch"))->property("checked").toBool());
      shootLooks(QStringLiteral("applying-") + row);
      QCOMPARE(::kill(daemonPid, SIGCONT), 0);

      QTRY_VERIFY_WITH_TIMEOUT(!c.model->applying(), 30000);
      QVERIFY(c.model->checked());
      QTRY_COMPARE_WITH_TIMEOUT(daemonConfig()[c.key].get<bool>(), true, 30000);
      QVERIFY(!shown(row + QStringLiteral("ApplyingPill")));
    }
    setLanguage(false);
    QTRY_COMPARE(textOf(QStringLiteral("confirmRowSubtitle")), QStringLiteral("Ask Every Time"));
    QVERIFY(textOf(QStringLiteral("integrityRowSubtitle")).startsWith(QStringLiteral("Enabled (SHA-256")));
    QVERIFY(m_stores->settings().receiveConfirm());
    QVERIFY(m_stores->settings().integrityCheckEnabled());
    QCOMPARE(startedAt(), before);
  }

  // The three choice dialogs; 中文 and the dark look apply at once.
  void theChoicesApplyAtOnce() {
    openSettingsTab();
    shootPopup(QStringLiteral("conflict-dialog"), [this] { click(QStringLiteral("conflictRow")); });
    click(QStringLiteral("conflictRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("choiceRow_skip")), 30000);
    click(QStringLiteral("choiceRow_skip"));
    QTRY_COMPARE(m_app->navigator()->openPopups(), 0);
    // The choice is applied when the dialog's answer reaches the page's
    // flow, which may be after the dialog is gone.
    QTRY_COMPARE_WITH_TIMEOUT(m_stores->settings().value().conflictStrategy, QStringLiteral("skip"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(QStringLiteral("conflictRowSubtitle")), QStringLiteral("Skip"), 30000);

    shootPopup(QStringLiteral("theme-dialog"), [this] { click(QStringLiteral("themeRow")); });
    click(QStringLiteral("themeRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("choiceRow_2")), 30000);
    click(QStringLiteral("choiceRow_2"));
    QTRY_VERIFY(m_app->theme()->dark());
    QCOMPARE(textOf(QStringLiteral("themeRowSubtitle")), QStringLiteral("Dark"));

    shootPopup(QStringLiteral("language-dialog"), [this] { click(QStringLiteral("languageRow")); });
    m_stores->settings().setThemeMode(ThemeMode::Dark);
    click(QStringLiteral("languageRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("choiceRow_zh")), 30000);
    click(QStringLiteral("choiceRow_zh"));
    m_zh = true;
    QTRY_COMPARE(textOf(QStringLiteral("topBarTitle"), anywhere(QStringLiteral("settingsPage"))), QStringLiteral("设置"));
    QCOMPARE(textOf(QStringLiteral("languageRowSubtitle")), QStringLiteral("中文"));
    QCOMPARE(textOf(QStringLiteral("themeRowSubtitle")), QStringLiteral("深色"));
    QCOMPARE(textOf(QStringLiteral("conflictRowSubtitle")), QStringLiteral("跳过"));
    QTest::qWait(450);
    grab(QStringLiteral("chosen"), "dark");
  }

  // The real daemon's report renders; a refresh keeps it until the new
  // one arrives. The devices tab's "Network Status" opens the same page.
  void diagnosticsShowTheDaemonsReport() {
    openSettingsTab();
    click(QStringLiteral("diagnosticsRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("diagnosticsReport")), 30000);
    QVERIFY(!textOf(QStringLiteral("diagnosticsHeadlineTitle")).isEmpty());
    QVERIFY(textOf(QStringLiteral("diagnosticsScore")).contains(QRegularExpression(QStringLiteral("\\d"))));
    QVERIFY(shown(QStringLiteral("diagnosticsNetworkCard")));
    QVERIFY(shown(QStringLiteral("diagnosticsServiceCard")));
    shootAll(QStringLiteral("diagnostics"));
    QQuickItem* report = anywhere(QStringLiteral("diagnosticsReport"));
    report->setProperty("contentY",
                        std::max<qreal>(0, report->property("contentHeight").toReal() - report->height()));
    shootAll(QStringLiteral("diagnostics-bottom"));
    report->setProperty("contentY", 0);
    click(QStringLiteral("diagnosticsRefresh"));
    // The old report stays while the new one is asked for.
    QVERIFY(shown(QStringLiteral("diagnosticsReport")));
    QVERIFY(!shown(QStringLiteral("diagnosticsError")));
    QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("diagnosticsRefreshing")), 30000);
    QVERIFY(shown(QStringLiteral("diagnosticsReport")));
    click(QStringLiteral("diagnosticsBack"));
    QTRY_COMPARE(m_app->navigator()->pageDepth(), 0);
    popPages();

    m_app->shellState()->setTabIndex(MainShellState::Devices);
    QTRY_VERIFY(shown(QStringLiteral("networkStatusButton")));
    click(QStringLiteral("networkStatusButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("diagnosticsReport")), 30000);
  }

  // The check finds 1.0.1 on the local document; Download opens the
  // document's address in the browser.
  void theUpdateCheckFindsTheNewVersion() {
    openSettingsTab();
    shootPopup(QStringLiteral("update-result"), [this] {
      click(QStringLiteral("checkUpdateRow"));
      QTRY_VERIFY_WITH_TIMEOUT(topPopup(QStringLiteral("updateResultDialog")), 30000);
    });
    click(QStringLiteral("checkUpdateRow"));
    QTRY_VERIFY_WITH_TIMEOUT(topPopup(QStringLiteral("updateResultDialog")), 30000);
    waitOpened();
    QCOMPARE(topPopup(QStringLiteral("updateResultDialog"))->property("title").toString(),
             QStringLiteral("New version v1.0.1 available"));
    QCOMPARE(textOf(QStringLiteral("updateResultBody")), QStringLiteral("Current Version: v1.0.0"));
    QCOMPARE(textOf(QStringLiteral("updateResultButton")), QStringLiteral("Download"));
    m_links.opened.clear();
    click(QStringLiteral("updateResultButton"));
    QTRY_COMPARE(m_links.opened, QList<QUrl>{QUrl(m_downloadUrl)});
    QTRY_COMPARE(m_app->navigator()->openPopups(), 0);
  }

  // The local document on the about page; its links open only as https,
  // feedback only as a plain mail address, anything else is copied.
  void theAboutPageShowsTheDocument() {
    openSettingsTab();
    click(QStringLiteral("aboutRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("aboutSection_0")), 30000);
    QCOMPARE(textOf(QStringLiteral("aboutVersion")), QStringLiteral("v1.0.0"));
    QCOMPARE(textOf(QStringLiteral("aboutTagline")), QStringLiteral("Files across the room"));
    QVERIFY(shown(QStringLiteral("aboutUpdateCard")));
    QVERIFY(shown(QStringLiteral("aboutAnnouncement")));
    QQuickItem* centred = findItem(anywhere(QStringLiteral("aboutSection_1")), QStringLiteral("aboutCentredText"));
    QVERIFY(centred && shownOnScreen(centred));
    QCOMPARE(centred->property("text").toString(), QStringLiteral("Made with care"));
    QVERIFY(!shown(QStringLiteral("aboutLoading")));
    shootAll(QStringLiteral("about"));
    QTRY_VERIFY(shown(QStringLiteral("aboutItem_0_0")));

    NoteQueue* notes = m_app->navigator()->notes();
    m_links.opened.clear();
    click(QStringLiteral("aboutItem_0_1"));  // https
    QTRY_COMPARE(m_links.opened, QList<QUrl>{QUrl(QStringLiteral("https://drovel.invalid/source"))});
    click(QStringLiteral("aboutItem_0_2"));  // http: copied, never opened
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://drovel.invalid/old"));
    QTRY_VERIFY(notes->showing() && notes->text() == QStringLiteral("Text copied to clipboard"));
    click(QStringLiteral("aboutItem_0_3"));  // copy: the subtitle
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("drovel_app"));
    click(QStringLiteral("aboutItem_0_0"));  // feedback
    QTRY_COMPARE(m_links.opened.size(), 2);
    const QUrl mail = m_links.opened.last();
    QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
    QCOMPARE(mail.path(), QStringLiteral("team@drovel.invalid"));
    const QString encoded = QString::fromLatin1(mail.toEncoded());
    QVERIFY2(encoded.startsWith(QStringLiteral("mailto:team@drovel.invalid?subject=%5BDrovel%20Feedback%5D%20v1.0.0%20%2F%20")),
             qPrintable(encoded));
    QVERIFY2(!encoded.contains(QLatin1Char(' ')) && !encoded.contains(QLatin1Char('+')), qPrintable(encoded));
    m_links.opened.clear();
    click(QStringLiteral("aboutUpdateCard"));
    QTRY_COMPARE(m_links.opened, QList<QUrl>{QUrl(m_downloadUrl)});
    click(QStringLiteral("aboutBack"));
    QTRY_COMPARE(m_app->navigator()->pageDepth(), 0);
    popPages();
  }

  // The invite sheet: its QR code (read back from the screenshot) is the
  // invite address; Copy link and Share copy and say so. The devices
  // tab's "Don't have it yet?" opens the same sheet.
  void theInviteSheetCarriesTheAddress() {
    openSettingsTab();
    shootPopup(QStringLiteral("invite"), [this] {
      click(QStringLiteral("inviteRow"));
      QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("shareQr")), 30000);
      QTRY_COMPARE(anywhere(QStringLiteral("shareQr"))->property("status").toInt(), 1);  // Image.Ready
    });
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    QVERIFY2(!zbarimg.isEmpty(), "zbarimg missing (zbar-tools, scripts/setup)");
    click(QStringLiteral("inviteRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("shareQr")), 30000);
    waitOpened();
    const QString url = textOf(QStringLiteral("shareUrl"));
    QVERIFY(url.startsWith(QStringLiteral("https://")));
    for (const char* look : {"light", "dark"}) {
      const QString png = QDir(m_shots).filePath(QStringLiteral("settings-invite-%1-en.png").arg(QLatin1String(look)));
      QProcess p;
      p.start(zbarimg, {QStringLiteral("--quiet"), QStringLiteral("--raw"), png});
      QVERIFY(p.waitForFinished(30000));
      QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), url);
    }
    NoteQueue* notes = m_app->navigator()->notes();
    QGuiApplication::clipboard()->clear();
    click(QStringLiteral("shareCopyButton"));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), url);
    QTRY_VERIFY(notes->showing() && notes->text() == QStringLiteral("Copied"));
    click(QStringLiteral("shareButton"));
    QTRY_VERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("\n") + url));
    QVERIFY(m_app->navigator()->topPopup());  // neither button closes it
    closeTopPopup();

    m_app->shellState()->setTabIndex(MainShellState::Devices);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("emptyInviteButton")), 30000);
    click(QStringLiteral("emptyInviteButton"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("shareQr")), 30000);
  }

  // Without internet nothing hangs: the about page keeps the built-in
  // name and "Loading…", and the check ends failed after about 2 s. The
  // diagnostics page shows what a loopback-only host lacks.
  void offlineAboutAndUpdate() {
    openSettingsTab();
    QVERIFY(!shown(QStringLiteral("updateDot")));
    click(QStringLiteral("aboutRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("aboutLoading")), 30000);
    QCOMPARE(textOf(QStringLiteral("aboutAppName")), QStringLiteral("Drovel"));
    QCOMPARE(textOf(QStringLiteral("aboutLoading")), QStringLiteral("Loading…"));
    QVERIFY(!shown(QStringLiteral("aboutUpdateCard")));
    shootAll(QStringLiteral("offline-about"));
    click(QStringLiteral("aboutBack"));
    QTRY_COMPARE(m_app->navigator()->pageDepth(), 0);
    popPages();

    // The daemon's report with nothing but a loopback interface.
    click(QStringLiteral("diagnosticsRow"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("diagnosticsReport")), 30000);
    shootAll(QStringLiteral("offline-diagnostics"));
    QQuickItem* report = anywhere(QStringLiteral("diagnosticsReport"));
    report->setProperty("contentY",
                        std::max<qreal>(0, report->property("contentHeight").toReal() - report->height()));
    shootAll(QStringLiteral("offline-diagnostics-bottom"));
    click(QStringLiteral("diagnosticsBack"));
    popPages();

    // Each check lasts about 2 s: one check for each picture of both
    // dialogs, in each language and look.
    for (bool zh : {false, true}) {
      setLanguage(zh);
      for (auto [mode, look] : {std::pair{ThemeMode::Light, "light"}, std::pair{ThemeMode::Dark, "dark"}}) {
        m_stores->settings().setThemeMode(mode);
        QTest::qWait(450);
        click(QStringLiteral("checkUpdateRow"));
        QTRY_VERIFY_WITH_TIMEOUT(topPopup(QStringLiteral("updateCheckingDialog")), 30000);
        waitOpened();
        if (topPopup(QStringLiteral("updateCheckingDialog"))) grab(QStringLiteral("offline-checking"), look);
        QTRY_VERIFY_WITH_TIMEOUT(topPopup(QStringLiteral("updateResultDialog")), 30000);
        waitOpened();
        grab(QStringLiteral("offline-update-result"), look);
        QCOMPARE(topPopup(QStringLiteral("updateResultDialog"))->property("title").toString(),
                 L("Check failed, please try again later", "检查失败，请稍后重试"));
        QCOMPARE(textOf(QStringLiteral("updateResultButton")), L("Close", "关闭"));
        click(QStringLiteral("updateResultButton"));
        QTRY_COMPARE(m_app->navigator()->openPopups(), 0);
      }
    }
  }

  // The document an earlier run kept serves without internet: the about
  // page shows it and the check finds its version, and nothing waits for
  // the network.
  void cachedDocumentWithoutNetwork() {
    openSettingsTab();
    click(QStringLiteral("aboutRow"));
    QTRY_VERIFY(shown(QStringLiteral("aboutSection_0")));
    QVERIFY(!shown(QStringLiteral("aboutLoading")));
    QVERIFY(shown(QStringLiteral("aboutUpdateCard")));
    QCOMPARE(textOf(QStringLiteral("aboutTagline")), QStringLiteral("Files across the room"));
    shootAll(QStringLiteral("cached-about"));
    click(QStringLiteral("aboutBack"));
    popPages();

    click(QStringLiteral("checkUpdateRow"));
    QTRY_VERIFY(topPopup(QStringLiteral("updateResultDialog")));
    waitOpened();
    QCOMPARE(topPopup(QStringLiteral("updateResultDialog"))->property("title").toString(),
             QStringLiteral("New version v1.0.1 available"));
    QVERIFY(shown(QStringLiteral("updateDot")));
  }
};

QTEST_MAIN(SettingsE2E)
#include "settings_e2e.moc"
