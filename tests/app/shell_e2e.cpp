// End-to-end test of the main shell: the application root that the program
// entry builds (AppStores and DrovelApp, its real QML from the resources) in
// a real window on an Xvfb display, driven through items found by objectName
// with QTest mouse events and through the settings' setters. The daemon is
// tests/app/fake_daemon.py (DROVEL_DAEMON_PATH), started by the window on a
// free port; the real program, started last, adopts it. Run through
// tests/app/isolated and tests/app/xvfb; screenshots go to
// $DROVEL_SCREENSHOT_DIR. This program is a test entry point only.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <functional>
#include <memory>

#include "app.h"
#include "bridge/daemon_files.h"
#include "navigation/navigator.h"
#include "testsupport/await.h"
#include "testsupport/test_waits.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/quick_items.h"
#include "theme/app_theme.h"
#include "theme/tone.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using drovel::app::AppStores;
using drovel::app::AppTheme;
using drovel::app::DaemonManager;
using drovel::app::DaemonManagerConfig;
using drovel::app::DrovelApp;
using drovel::app::NavHandle;
using drovel::app::ThemeMode;
using drovel::app::testing::await;
using drovel::app::testing::freeLoopbackPort;

using drovel::app::testing::findItem;
using drovel::app::testing::shownOnScreen;
using drovel::app::testing::centreOf;
using drovel::app::testing::recordQmlWarnings;
using drovel::app::testing::g_qmlWarnings;
using drovel::app::testing::g_previousHandler;

namespace {

// The requests the fake daemon saw, as "METHOD /path".
QStringList daemonRequests(const QString& logPath) {
  QStringList out;
  QFile f(logPath);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const auto j = drovel::app::parseJson(line);
    out << QString::fromStdString(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
  }
  return out;
}

// How many daemons were spawned: each fake writes one line to the log.
int spawnsIn(const QString& logDir) {
  QFile f(QDir(logDir).filePath(QStringLiteral("drovel-daemon.log")));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return int(f.readAll().count("fake daemon listening on"));
}

}  // namespace

class ShellE2E : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<AppStores> stores_;
  std::unique_ptr<DrovelApp> app_;
  QQuickWindow* window_ = nullptr;
  QString shots_;
  QString requestLog_;
  DaemonManagerConfig daemonConfig_;

  DaemonManager& manager() { return stores_->daemonManager(); }
  drovel::app::SettingsNotifier& settings() { return stores_->settings(); }
  // Requests other than the polls (health, the event stream and, while the
  // stream is down, the pending receives): what the window asked of the
  // daemon.
  QStringList requestsBeyondHealth() {
    QStringList r = daemonRequests(requestLog_);
    r.removeAll(QStringLiteral("GET /healthz"));
    r.removeAll(QStringLiteral("GET /events"));
    r.removeAll(QStringLiteral("GET /receive/pending"));
    return r;
  }

  QQuickItem* item(const QString& name) {
    QQuickItem* found = findItem(window_->contentItem(), name);
    if (!found) qWarning() << "no item named" << name;
    return found;
  }

  void click(const QString& name) {
    QQuickItem* target = item(name);
    QVERIFY(target);
    QVERIFY2(shownOnScreen(target), qPrintable(name + " is not shown"));
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centreOf(target));
  }

  void resizeTo(int width) {
    window_->resize(width, 720);
    QTRY_COMPARE(window_->width(), width);
    QTRY_COMPARE(window_->contentItem()->width(), qreal(width));
  }

  QImage grab() { return window_->grabWindow(); }

  QColor pixelAt(QQuickItem* item, QPointF local) {
    const QImage image = grab();
    const QPointF scene = item->mapToScene(local) * window_->devicePixelRatio();
    return image.pixelColor(scene.toPoint());
  }

  void screenshot(const QString& name) {
    // Let blends and transitions settle before the picture is taken.
    QTest::qWait(400);
    const QString path = QDir(shots_).filePath(name + QStringLiteral(".png"));
    QVERIFY2(grab().save(path), qPrintable(path));
    qInfo().noquote() << "screenshot" << path;
  }

  QString labelTextIn(const QString& itemName) {
    // The first descendant with a `text` property: a destination's label or a title.
    std::function<QString(QQuickItem*)> find = [&](QQuickItem* i) -> QString {
      const QVariant text = i->property("text");
      if (text.isValid() && !text.toString().isEmpty() && i->property("textFormat").isValid()
          && i->property("font").value<QFont>().family() != QLatin1String("Material Icons"))
        return text.toString();
      for (QQuickItem* child : i->childItems())
        if (QString t = find(child); !t.isEmpty()) return t;
      return {};
    };
    QQuickItem* root = item(itemName);
    return root ? find(root) : QString();
  }

 private slots:
  void initTestCase() {
    g_previousHandler = qInstallMessageHandler(recordQmlWarnings);
    shots_ = qEnvironmentVariable("DROVEL_SCREENSHOT_DIR", QDir::temp().filePath(QStringLiteral("screenshots")));
    QVERIFY(QDir().mkpath(shots_));

    // The daemon is the fake (DROVEL_DAEMON_PATH); it logs every request.
    // It must not meet another test's daemon: its first port is a free one.
    const QString daemonPath = qEnvironmentVariable("DROVEL_DAEMON_PATH");
    QVERIFY2(daemonPath.endsWith(QLatin1String("fake_daemon.py")), qPrintable(daemonPath));
    requestLog_ = QDir::temp().filePath(QStringLiteral("fake-daemon-requests.log"));
    qputenv("DROVEL_FAKE_LOG", requestLog_.toUtf8());
    daemonConfig_ = DaemonManagerConfig::fromEnvironment();
    daemonConfig_.initialPort = freeLoopbackPort();
    QVERIFY(!QFile::exists(daemonConfig_.portFile));

    AppStores::Options stores;
    stores.daemon = daemonConfig_;
    stores_ = std::make_unique<AppStores>(std::move(stores));
    settings().setLocale(QStringLiteral("system"));
    settings().setThemeMode(ThemeMode::System);

    DrovelApp::Options options;
    options.uiLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
    app_ = std::make_unique<DrovelApp>(*stores_, std::move(options));
    QVERIFY(app_->load());
    window_ = app_->window();
    QVERIFY(window_);
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    resizeTo(1024);
  }

  void cleanupTestCase() {
    // The daemon outlives the window on purpose; the test stops it.
    if (stores_) await(manager().stop());
    QCOMPARE(manager().status(), DaemonManager::Status::Stopped);
    app_.reset();
    stores_.reset();
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_qmlWarnings.isEmpty(), qPrintable(g_qmlWarnings.join(QLatin1Char('\n'))));
  }

  // After the first frame the window spawns the daemon (nothing answered
  // on its port), learns the port from the port file and waits for
  // "/healthz"; the shell is up meanwhile.
  void startsTheDaemonAfterTheFirstFrame() {
    QVERIFY(shownOnScreen(item(QStringLiteral("mainShell"))));
    QTRY_COMPARE_WITH_TIMEOUT(manager().status(), DaemonManager::Status::Running, 30000);
    QVERIFY(manager().child());
    QCOMPARE(drovel::app::daemon_files::readPortFile(daemonConfig_.portFile), std::optional<int>(manager().port()));
    QTRY_VERIFY(daemonRequests(requestLog_).contains(QStringLiteral("GET /healthz")));
    QTest::qWait(500);
    QCOMPARE(spawnsIn(daemonConfig_.logDir), 1);
    QCOMPARE(requestsBeyondHealth(), QStringList());
  }

  void tabsShowTheirPages() {
    resizeTo(1024);
    QVERIFY(shownOnScreen(item(QStringLiteral("devicesPage"))));
    const QStringList pages{QStringLiteral("devicesPage"), QStringLiteral("transfersPage"),
                            QStringLiteral("settingsPage")};
    const QStringList rail{QStringLiteral("rail_devices"), QStringLiteral("rail_transfers"),
                           QStringLiteral("rail_settings")};
    for (int tab : {1, 2, 0}) {
      click(rail[tab]);
      QTRY_COMPARE(app_->shellState()->tabIndex(), tab);
      for (int other = 0; other < pages.size(); ++other)
        QTRY_COMPARE(shownOnScreen(item(pages[other])), other == tab);
    }
    QCOMPARE(labelTextIn(QStringLiteral("rail_devices")), QStringLiteral("Devices"));
    QCOMPARE(labelTextIn(QStringLiteral("rail_transfers")), QStringLiteral("History"));
    QCOMPARE(labelTextIn(QStringLiteral("rail_settings")), QStringLiteral("Settings"));
  }

  void railFrom600BottomBarBelow() {
    resizeTo(600);
    QVERIFY(shownOnScreen(item(QStringLiteral("navigationRail"))));
    QVERIFY(!shownOnScreen(item(QStringLiteral("navigationBar"))));
    click(QStringLiteral("rail_transfers"));
    QTRY_COMPARE(app_->shellState()->tabIndex(), 1);

    resizeTo(599);
    QTRY_VERIFY(shownOnScreen(item(QStringLiteral("navigationBar"))));
    QVERIFY(!shownOnScreen(item(QStringLiteral("navigationRail"))));
    // The selected tab survives the change of layout, in both directions.
    QVERIFY(shownOnScreen(item(QStringLiteral("transfersPage"))));
    QCOMPARE(item(QStringLiteral("navigationBar"))->property("currentIndex").toInt(), 1);
    QCOMPARE(item(QStringLiteral("navigationBar"))->height(), 64.0);
    screenshot(QStringLiteral("shell-light-en-599"));

    click(QStringLiteral("bar_settings"));
    QTRY_COMPARE(app_->shellState()->tabIndex(), 2);
    resizeTo(600);
    QTRY_VERIFY(shownOnScreen(item(QStringLiteral("navigationRail"))));
    QCOMPARE(item(QStringLiteral("navigationRail"))->property("currentIndex").toInt(), 2);
    QVERIFY(shownOnScreen(item(QStringLiteral("settingsPage"))));
    click(QStringLiteral("rail_devices"));
    QTRY_COMPARE(app_->shellState()->tabIndex(), 0);
    resizeTo(1024);
  }

  void lightLookInEnglish() {
    QCOMPARE(app_->theme()->dark(), false);
    QQuickItem* card = item(QStringLiteral("serviceStateCard"));
    QVERIFY(card);
    QTRY_COMPARE(pixelAt(card, QPointF(8, card->height() / 2)), QColor(0xFF, 0xFF, 0xFF));
    QQuickItem* page = item(QStringLiteral("devicesPage"));
    QTRY_COMPARE(pixelAt(page, QPointF(page->width() / 2, page->height() - 10)), QColor(0xFA, 0xFB, 0xFD));
    screenshot(QStringLiteral("shell-light-en"));
  }

  void chineseAtRunTime() {
    settings().setLocale(QStringLiteral("zh"));
    QTRY_COMPARE(labelTextIn(QStringLiteral("rail_devices")), QStringLiteral("设备"));
    QCOMPARE(labelTextIn(QStringLiteral("rail_transfers")), QStringLiteral("历史记录"));
    QCOMPARE(labelTextIn(QStringLiteral("rail_settings")), QStringLiteral("设置"));
    // The devices tab is titled with the product's name in every language.
    QQuickItem* title = findItem(item(QStringLiteral("devicesPage")), QStringLiteral("topBarTitle"));
    QVERIFY(title);
    QCOMPARE(title->property("text").toString(), QStringLiteral("Drovel"));
    QQuickItem* history = findItem(item(QStringLiteral("transfersPage")), QStringLiteral("topBarTitle"));
    QVERIFY(history);
    QCOMPARE(history->property("text").toString(), QStringLiteral("历史记录"));
    screenshot(QStringLiteral("shell-light-zh"));
    resizeTo(599);
    QTRY_COMPARE(labelTextIn(QStringLiteral("bar_transfers")), QStringLiteral("历史记录"));
    screenshot(QStringLiteral("shell-light-zh-599"));
    resizeTo(1024);

    // "system" follows the preferred languages again: English here.
    settings().setLocale(QStringLiteral("system"));
    QTRY_COMPARE(labelTextIn(QStringLiteral("rail_devices")), QStringLiteral("Devices"));
  }

  void darkLook() {
    settings().setThemeMode(ThemeMode::Dark);
    QVERIFY(app_->theme()->dark());
    QQuickItem* card = item(QStringLiteral("serviceStateCard"));
    QQuickItem* page = item(QStringLiteral("devicesPage"));
    // The switch blends over 200 ms; the final colours are exact.
    QTRY_COMPARE(pixelAt(page, QPointF(page->width() / 2, page->height() - 10)), QColor(0x11, 0x13, 0x18));
    QTRY_COMPARE(pixelAt(card, QPointF(8, card->height() / 2)), QColor(0x1C, 0x1F, 0x26));
    QTRY_COMPARE(pixelAt(card, QPointF(card->width() / 2, 0)), QColor(0x2E, 0x31, 0x38));  // border
    screenshot(QStringLiteral("shell-dark-en"));
    resizeTo(599);
    QTRY_COMPARE(labelTextIn(QStringLiteral("bar_transfers")), QStringLiteral("History"));
    screenshot(QStringLiteral("shell-dark-en-599"));
    resizeTo(1024);

    settings().setLocale(QStringLiteral("zh"));
    QTRY_COMPARE(labelTextIn(QStringLiteral("rail_settings")), QStringLiteral("设置"));
    screenshot(QStringLiteral("shell-dark-zh"));
    resizeTo(599);
    click(QStringLiteral("bar_settings"));
    QTRY_COMPARE(app_->shellState()->tabIndex(), 2);
    QQuickItem* bar = item(QStringLiteral("navigationBar"));
    QTRY_COMPARE(pixelAt(bar, QPointF(2, bar->height() - 2)), QColor(0x1C, 0x1F, 0x26));
    screenshot(QStringLiteral("shell-dark-zh-599"));
    click(QStringLiteral("bar_devices"));
    resizeTo(1024);
    settings().setLocale(QStringLiteral("en"));
    // Changing only the look and the language asks nothing of the daemon.
    QCOMPARE(requestsBeyondHealth(), QStringList());
  }

  // The shared widgets in one picture per look: a dialog with the four
  // button variants and a text field, over a bottom sheet, with a note.
  void widgetsInBothLooks() {
    QQmlComponent sheetComponent(app_->engine());
    sheetComponent.setData(R"(
      import QtQuick
      import QtQuick.Controls.Material
      import Drovel
      BottomSheet {
          objectName: "testSheet"
          Label {
              x: 24; width: parent.width - 48; height: 120
              text: "Bottom sheet <b>not bold</b>"
              textFormat: Text.PlainText
              font.pixelSize: 18
          }
      })", QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("e2e-sheet.qml"))));
    QQmlComponent dialogComponent(app_->engine());
    dialogComponent.setData(R"(
      import QtQuick
      import QtQuick.Layouts
      import QtQuick.Controls.Material
      import Drovel
      AppDialog {
          objectName: "testDialog"
          title: "Dialog title"
          ColumnLayout {
              anchors.fill: parent
              spacing: 12
              AppTextField { Layout.fillWidth: true; placeholderText: "Text field" }
              RowLayout {
                  spacing: 8
                  AppButton { variant: "filled"; text: "Filled" }
                  AppButton { variant: "tonal"; text: "Tonal" }
                  AppButton { variant: "outlined"; text: "Outlined" }
                  AppButton { variant: "text"; text: "Text" }
              }
          }
      })", QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("e2e-dialog.qml"))));
    QVERIFY2(sheetComponent.isReady(), qPrintable(sheetComponent.errorString()));
    QVERIFY2(dialogComponent.isReady(), qPrintable(dialogComponent.errorString()));

    for (ThemeMode look : {ThemeMode::Light, ThemeMode::Dark}) {
      const QString lookName = look == ThemeMode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
      settings().setThemeMode(look);
      QPointer<NavHandle> sheet = app_->navigator()->openSheet(QVariant::fromValue(&sheetComponent));
      QPointer<NavHandle> dialog = app_->navigator()->openDialog(QVariant::fromValue(&dialogComponent));
      QVERIFY(sheet && dialog);
      screenshot(QStringLiteral("widgets-") + lookName);
      // Closing the lower popup leaves the upper one open.
      sheet->close();
      QTRY_VERIFY(!sheet);
      QVERIFY(dialog && dialog->isOpen());
      dialog->close();
      QTRY_VERIFY(!dialog);

      drovel::app::NoteQueue::Note note;
      note.text = QStringLiteral("Text copied to clipboard <i>plain</i>");
      note.actionText = QStringLiteral("View details");
      note.icon = QStringLiteral("check_circle");
      note.iconTone = drovel::app::tone::kOk;
      app_->navigator()->showNote(std::move(note));
      QTRY_VERIFY(shownOnScreen(item(QStringLiteral("noteBar"))));
      screenshot(QStringLiteral("note-") + lookName);
      app_->navigator()->clearNotes();
      QTRY_VERIFY(!shownOnScreen(item(QStringLiteral("noteBar"))));
    }
    settings().setThemeMode(ThemeMode::Light);
  }

  // The real program: its window comes up, and it adopts the daemon that
  // the window above started (the port file names it, and it runs with the
  // same stored settings) instead of spawning a second one.
  void realProgramAdoptsTheDaemon() {
    const QString program = qEnvironmentVariable("DROVEL_APP_PROGRAM");
    if (program.isEmpty()) QSKIP("DROVEL_APP_PROGRAM is not set");
    QCOMPARE(manager().status(), DaemonManager::Status::Running);
    const qsizetype configsBefore = daemonRequests(requestLog_).count(QStringLiteral("GET /config"));
    QProcess app;
    app.setProgram(program);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start();
    QVERIFY(app.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(daemonRequests(requestLog_).count(QStringLiteral("GET /config")) > configsBefore, 30000);
    QTest::qWait(3000);
    QCOMPARE(app.state(), QProcess::Running);
    QCOMPARE(spawnsIn(daemonConfig_.logDir), 1);
    QVERIFY(!daemonRequests(requestLog_).contains(QStringLiteral("POST /shutdown")));
    QVERIFY(manager().child() && manager().child()->isRunning());
    app.terminate();
    if (!app.waitForFinished(10000)) {
      app.kill();
      app.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(app.readAll());
    QVERIFY2(!output.contains(QLatin1String("qrc:/Drovel/")), qPrintable(output));
    // Closing the window leaves the daemon running.
    QTest::qWait(500);
    QVERIFY(manager().child() && manager().child()->isRunning());
  }
};

QTEST_MAIN(ShellE2E)
#include "shell_e2e.moc"
