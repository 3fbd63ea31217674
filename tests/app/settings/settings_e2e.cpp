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
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "bridge/daemon_files.h"
#include "navigation/navigator.h"
#include "settings_rig.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "theme/app_theme.h"
#include "utils/file_dialogs.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using namespace drovel::app::testing;
using settings_e2e::SettingsRig;

class SettingsE2E : public SettingsRig {
  Q_OBJECT

 private slots:
  void initTestCase() { start(); }
  void init() { skipOutsideItsPass(); }
  // A step that failed leaves no dialog, sheet or page over the next one.
  void cleanup() { closeEverything(); }
  void cleanupTestCase() { stop(); }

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
