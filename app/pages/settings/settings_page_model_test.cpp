// The settings tab's view-model: its rows from the daemon's self and the
// stored settings, the two switches (applying state, locked, never a
// restart), the folder that restarts the daemon, the choice dialogs, the
// name sheet, the connection link and the update check — with a fake
// daemon manager whose calls end when the test says, tests/app/fake_daemon.py
// behind the real bridge, and the real dialogs in an offscreen window.
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QtTest>
#include <deque>

#include "pages/settings/settings_page_model.h"
#include "testsupport/await.h"
#include "testsupport/live_rig.h"
#include "testsupport/navigator_window.h"
#include "testsupport/test_main.h"
#include "testsupport/recorders.h"
#include "utils/async_gate.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Answers folder requests from a queue, in order, and records the titles asked for. An empty queue
// answers like a cancelled dialog. It does so without suspending, so a flow that calls it runs
// straight on.
class ScriptedDialogs : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> pickDirectory(QString title) override {
    titles << title;
    std::optional<QString> next;
    if (!answers.empty()) {
      next = answers.front();
      answers.pop_front();
    }
    co_return next;
  }
  std::deque<std::optional<QString>> answers;
  QStringList titles;
};

// The daemon manager's two calls, each held until the test opens its gate.
struct FakeManager {
  // One recorded call. The gate is shared, so the copy in the list and the coroutine waiting on it
  // refer to the same gate.
  struct Call {
    QString kind;  // "restart" or "keep"
    DaemonManager::RestartArgs args;
    std::shared_ptr<AsyncGate> gate = std::make_shared<AsyncGate>();
  };
  QList<Call> calls;
  // Read at the moment of each call, so a test can still change it after the model was built.
  bool holdCalls = true;

  // Makes the function handed to the model for one kind of call. It holds a pointer to this
  // manager, which must therefore stay at its address as long as the model can call it.
  SettingsPageModel::DaemonCall call(const QString& kind) {
    return [this, kind](DaemonManager::RestartArgs args) -> QCoro::Task<void> {
      Call c{kind, args};
      // Opened before the wait, so a call that is not held goes through at once.
      if (!holdCalls) c.gate->open();
      // Recorded before the wait, so a test can look at the arguments while the call is still
      // held.
      calls.append(c);
      auto gate = c.gate;
      co_await gate->wait();
    };
  }
  // Opens the gates of the calls recorded so far. A call made later is held again unless holdCalls
  // is off.
  void releaseAll() {
    for (Call& c : calls) c.gate->open();
  }
};

// Lists just the fields that are set, in a fixed order, so comparing the text also proves that the
// other listed fields were left unset. Flags print as 1 or 0: a lone receiveConfirm of false gives
// "receiveConfirm=0".
QString describe(const DaemonManager::RestartArgs& a) {
  QStringList parts;
  if (a.downloadDir) parts << "downloadDir=" + *a.downloadDir;
  if (a.receiveConfirm) parts << QStringLiteral("receiveConfirm=%1").arg(*a.receiveConfirm);
  if (a.integrityCheckEnabled) parts << QStringLiteral("integrity=%1").arg(*a.integrityCheckEnabled);
  if (a.tlsEncryptionEnabled) parts << QStringLiteral("tls=%1").arg(*a.tlsEncryptionEnabled);
  if (a.conflictStrategy) parts << "strategy=" + *a.conflictStrategy;
  if (a.customDeviceName) parts << "name=" + *a.customDeviceName;
  return parts.join(' ');
}

}  // namespace

// The rig, with its fake daemon, and the window are made once and shared by all tests. The update
// checker and the model are made anew for each test, and the shared settings are put back to known
// values first.
class SettingsPageModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<LiveRig> m_rig;
  std::unique_ptr<NavigatorWindow> m_window;
  ScriptedDialogs m_dialogs;
  FakeManager m_manager;
  // The update checker fetches this through a callback, so a test can fill it in after init() and
  // before it starts a check.
  RemoteConfig m_config;
  std::unique_ptr<UpdateChecker> m_updates;
  std::unique_ptr<SettingsPageModel> m_model;
  UrlRecorder m_urls;

  SettingsPageModel& model() { return *m_model; }
  // Applies a snapshot that holds nothing but the given self, then moves the rig's clock on by 100
  // ms so that work due within that time has run.
  void setSelf(const std::optional<SelfInfo>& self) {
    StateSnapshot s;
    s.self = self;
    m_rig->live->applySnapshot(s);
    m_rig->advance(100ms);
  }
  // The JSON bodies the fake daemon received on one path, in the order of its request list.
  QList<Json> posts(const char* path) {
    QList<Json> out;
    for (const Json& r : m_rig->fake->requests())
      if (r["path"] == path) out << parseJson(QByteArray::fromStdString(r["body"].get<std::string>()));
    return out;
  }

 private slots:
  void initTestCase() {
    m_rig = std::make_unique<LiveRig>();
    // The window takes the rig's scheduler, so the rig has to exist first.
    m_window = std::make_unique<NavigatorWindow>(m_rig->sched);
    QVERIFY(m_window->load());
    // Catches https links in the recorder, so the tests can count them and no browser opens.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
  }
  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Taken down in the reverse order of making, since the model refers to the window's navigator
    // and to the rig.
    m_model.reset();
    m_window.reset();
    m_rig.reset();
  }

  void init() {
    // Assigned in place: this drops old calls and turns holding back on, while the object keeps
    // the address that the call functions store.
    m_manager = FakeManager();
    m_dialogs.answers.clear();
    m_dialogs.titles.clear();
    m_urls.opened.clear();
    m_config = RemoteConfig();
    // Set before the model is built, because the switches read their first values in its
    // constructor. Confirm starts on and integrity starts off.
    m_rig->settings.setReceiveConfirm(true);
    m_rig->settings.setIntegrityCheckEnabled(false);
    m_rig->settings.setCustomDeviceName(QString());
    // Posts from an earlier test would otherwise be counted by posts().
    m_rig->fake->clearRequests();
    // The checker sees "1.0.0" as the running version, which the rows of updateCheck_data are
    // measured against.
    m_updates = std::make_unique<UpdateChecker>(UpdateChecker::Deps{
        [] {}, [this] { return m_config; }, m_rig->sched, [] { return QStringLiteral("1.0.0"); }});
    // No language controller and no callbacks for the diagnostics, about and invite pages: the
    // model accepts these as missing.
    m_model = std::make_unique<SettingsPageModel>(SettingsPageModel::Deps{
        m_rig->sched, m_rig->settings, *m_rig->live, *m_rig->bridge, m_dialogs, *m_updates,
        m_window->navigator.get(), nullptr, m_manager.call("restart"), m_manager.call("keep"), {}, {}, {}});
  }
  void cleanup() {
    // Held calls are let go and open popups closed while the model still exists, so flows waiting
    // on them can finish. The model goes before the checker it refers to.
    m_manager.releaseAll();
    m_window->closeAll();
    m_model.reset();
    m_updates.reset();
  }

  void deviceRows() {
    setSelf(std::nullopt);
    QVERIFY(!model().hasSelf());
    setSelf(SelfInfo{QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("Laptop"),
                     QStringLiteral("10.0.0.2"), QStringLiteral("AB12CD"), 53317});
    QVERIFY(model().hasSelf());
    QCOMPARE(model().deviceName(), QStringLiteral("Laptop"));
    // The id has 32 digits; the row shows the first 16 and three dots.
    QCOMPARE(model().deviceId(), QStringLiteral("0123456789abcdef..."));
    QCOMPARE(model().connectCode(), QStringLiteral("AB12CD"));
    // The blanks are in the value handed to the setting, and the row shows the name without them.
    m_rig->settings.setCustomDeviceName(QStringLiteral("  Mine "));
    QCOMPARE(model().deviceName(), QStringLiteral("Mine"));

    model().copyConnectLink();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("drovel://AB12CD"));
    QCOMPARE(m_window->navigator->notes()->text(), QStringLiteral("Copy connection link"));
    // A self without a connect code: the link is then just the scheme.
    setSelf(SelfInfo{QStringLiteral("id"), QStringLiteral("Laptop"), QString(), QString(), 0});
    model().copyConnectLink();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("drovel://"));
  }

  // Both switches: shown at once, applying and locked until the daemon
  // manager and the running daemon have taken the value; never a restart.
  void switches_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("Confirm Before Receiving") << true;
    QTest::newRow("Integrity Check") << false;
  }
  // Walks one switch through a whole change, away from its starting value. The confirm row goes
  // from on to off and expects "receiveConfirm=0"; the integrity row goes from off to on and
  // expects "integrity=1".
  void switches() {
    QFETCH(bool, confirm);
    RestartingSwitchModel* sw = confirm ? model().confirmSwitch() : model().integritySwitch();
    const bool before = confirm ? m_rig->settings.receiveConfirm() : m_rig->settings.integrityCheckEnabled();
    QCOMPARE(sw->checked(), before);
    QSignalSpy changed(sw, &RestartingSwitchModel::changed);

    sw->toggle(!before);
    QVERIFY(sw->applying());
    QCOMPARE(sw->checked(), !before);
    QVERIFY(m_manager.calls.isEmpty());  // after the current frame
    // Runs the queued action up to the closed gate: the value is stored and the "keep" call
    // recorded, but nothing has been posted to the daemon yet.
    m_rig->sched.runDue();
    QCOMPARE(m_manager.calls.size(), 1);
    QCOMPARE(m_manager.calls[0].kind, QStringLiteral("keep"));
    QCOMPARE(describe(m_manager.calls[0].args),
             confirm ? QStringLiteral("receiveConfirm=%1").arg(!before) : QStringLiteral("integrity=%1").arg(!before));
    QCOMPARE(confirm ? m_rig->settings.receiveConfirm() : m_rig->settings.integrityCheckEnabled(), !before);

    // Were this toggle accepted, the next runDue() would record a second call and the switch would
    // show the old value.
    sw->toggle(before);  // locked while applying
    m_rig->sched.runDue();
    QCOMPARE(m_manager.calls.size(), 1);
    QVERIFY(sw->applying());
    QCOMPARE(sw->checked(), !before);

    m_manager.releaseAll();
    // The post goes through the real bridge to the fake daemon, so the end comes from the event
    // loop and has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!sw->applying(), 30000);
    QCOMPARE(sw->checked(), !before);
    const auto sent = posts(confirm ? "/config/receive-confirm" : "/config/integrity-check");
    // Exactly one post also shows that the refused toggle was not saved up and sent later.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0]["enabled"].get<bool>(), !before);
    for (const auto& c : m_manager.calls) QVERIFY(c.kind != QLatin1String("restart"));
  }

  void switchCleared_whenTheDaemonIsDown() {
    // The post fails (no daemon): the switch still leaves "applying" and
    // shows the stored value.
    m_manager.holdCalls = false;
    // Makes the fake daemon answer this one route with status 500.
    m_rig->fake->setControl(Json{{"routes", Json{{"POST /config/receive-confirm", Json{{"status", 500}}}}}});
    model().confirmSwitch()->toggle(false);
    m_rig->sched.runDue();
    QTRY_VERIFY_WITH_TIMEOUT(!model().confirmSwitch()->applying(), 30000);
    // The value was stored before the post, so the failed post does not bring the old one back.
    QCOMPARE(model().confirmSwitch()->checked(), false);
    QCOMPARE(model().confirmSubtitle(), QStringLiteral("No Confirmation"));
    // The fake daemon is shared, so the failing route must be lifted for the tests that follow.
    m_rig->fake->setControl(Json::object());
  }

  // Changes the settings directly, without toggling. The switches follow within the setter call,
  // with no scheduler step in between.
  void storedValueFollowedWhenIdle() {
    m_rig->settings.setReceiveConfirm(false);
    QCOMPARE(model().confirmSwitch()->checked(), false);
    m_rig->settings.setIntegrityCheckEnabled(true);
    QCOMPARE(model().integritySwitch()->checked(), true);
    QVERIFY(model().integritySubtitle().startsWith(QLatin1String("Enabled (SHA-256 end-to-end verify)\n")));
  }

  void pickedFolderRestartsTheDaemon() {
    m_rig->settings.setIntegrityCheckEnabled(true);
    m_dialogs.answers.push_back(QStringLiteral("/data/incoming"));
    // The scripted dialog answers at once, so the flow has already stored the folder and stopped
    // at the restart's gate when this returns. That is why the checks below need no waiting.
    auto flow = model().pickDownloadDirFlow();
    QCOMPARE(m_dialogs.titles, QStringList{QStringLiteral("Select download directory")});
    QCOMPARE(m_rig->settings.downloadDir(), QStringLiteral("/data/incoming"));
    QCOMPARE(m_manager.calls.size(), 1);
    QCOMPARE(m_manager.calls[0].kind, QStringLiteral("restart"));
    // Confirm is on from init(), integrity was turned on above, and tls is fixed by the flow.
    QCOMPARE(describe(m_manager.calls[0].args),
             QStringLiteral("downloadDir=/data/incoming receiveConfirm=1 integrity=1 tls=1"));
    m_manager.releaseAll();
    await(std::move(flow));
  }

  void cancelledFolderChangesNothing() {
    const QString before = m_rig->settings.downloadDir();
    // An empty optional is what a cancelled folder dialog returns.
    m_dialogs.answers.push_back(std::nullopt);
    await(model().pickDownloadDirFlow());
    QCOMPARE(m_rig->settings.downloadDir(), before);
    QVERIFY(m_manager.calls.isEmpty());
  }

  // An invalid QVariant stands for a dismissed dialog. Those rows expect the starting value that
  // choiceDialogs() sets: theme index 1, "en" or "rename". Themes are compared as the text of
  // their index.
  void choiceDialogs_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QString>("stored");
    QTest::newRow("theme dark") << "theme" << QVariant("2") << "2";
    QTest::newRow("theme dismissed") << "theme" << QVariant() << "1";
    QTest::newRow("language zh") << "language" << QVariant("zh") << "zh";
    QTest::newRow("language dismissed") << "language" << QVariant() << "en";
    QTest::newRow("conflict skip") << "conflict" << QVariant("skip") << "skip";
    QTest::newRow("conflict dismissed") << "conflict" << QVariant() << "rename";
  }
  void choiceDialogs() {
    QFETCH(QString, dialog);
    QFETCH(QVariant, answer);
    QFETCH(QString, stored);
    // Fixed starting values, all different from the answers in the data rows, so a stored answer
    // and an untouched setting cannot be confused.
    m_rig->settings.setThemeMode(ThemeMode::Light);
    m_rig->settings.setLocale(QStringLiteral("en"));
    m_rig->settings.setConflictStrategy(QStringLiteral("rename"));
    // The flow runs until its dialog is open and then waits there for the result.
    QCoro::Task<void> flow = dialog == "theme"      ? model().chooseThemeFlow()
                             : dialog == "language" ? model().chooseLanguageFlow()
                                                    : model().chooseConflictStrategyFlow();
    NavHandle* open = m_window->waitForPopup();
    QVERIFY(open);
    QCOMPARE(open->item()->objectName(), QStringLiteral("choiceDialog"));
    const QVariantList rows = open->item()->property("rows").toList();
    QCOMPARE(rows.size(), 3);
    // Counts the marked rows: exactly one of the three choices must be shown as the current one.
    int selected = 0;
    for (const QVariant& r : rows) selected += r.toMap().value("selected").toBool();
    QCOMPARE(selected, 1);
    open->close(answer);
    await(std::move(flow));
    const QString now = dialog == "theme"      ? QString::number(m_rig->settings.themeModeIndex())
                        : dialog == "language" ? m_rig->settings.locale()
                                               : m_rig->settings.conflictStrategy();
    QCOMPARE(now, stored);
    // These settings are stored without any call to the daemon manager.
    QVERIFY(m_manager.calls.isEmpty());
  }

  // Separates an empty answer from no answer: "" and blanks clear the name, while an invalid
  // QVariant keeps "Before".
  void nameSheet_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QString>("stored");
    QTest::newRow("trimmed") << QVariant("  Studio PC ") << "Studio PC";
    QTest::newRow("empty clears") << QVariant("") << "";
    QTest::newRow("blanks clear") << QVariant("   ") << "";
    QTest::newRow("cancelled") << QVariant() << "Before";
  }
  void nameSheet() {
    QFETCH(QVariant, answer);
    QFETCH(QString, stored);
    m_rig->settings.setCustomDeviceName(QStringLiteral("Before"));
    setSelf(SelfInfo{QStringLiteral("id"), QStringLiteral("Laptop"), QString(), QStringLiteral("AB12CD"), 0});
    auto flow = model().editDeviceNameFlow();
    NavHandle* sheet = m_window->waitForPopup();
    QVERIFY(sheet);
    // The sheet starts from the stored custom name and offers the daemon's own name as the hint.
    QCOMPARE(sheet->item()->property("initialText").toString(), QStringLiteral("Before"));
    QCOMPARE(sheet->item()->property("hint").toString(), QStringLiteral("Laptop"));
    sheet->close(answer);
    await(std::move(flow));
    QCOMPARE(m_rig->settings.customDeviceName(), stored);
    QVERIFY(m_manager.calls.isEmpty());
  }

  // The last column is the number of links that should reach the https handler. The up-to-date row
  // has a good address and still expects 0, because its button just closes the dialog. An empty
  // version stands for a check that got no answer.
  void updateCheck_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("opened");
    QTest::newRow("newer, Download") << "1.3.0" << "https://example.org/dl" << "New version v1.3.0 available"
                                     << "Download" << 1;
    QTest::newRow("newer, address not https: copied") << "1.3.0" << "ftp://example.org/dl"
                                                      << "New version v1.3.0 available" << "Download" << 0;
    QTest::newRow("up to date") << "1.0.0" << "https://example.org/dl" << "Up to date" << "Close" << 0;
    QTest::newRow("failed") << "" << "" << "Check failed, please try again later" << "Close" << 0;
  }
  void updateCheck() {
    QFETCH(QString, latest);
    QFETCH(QString, url);
    QFETCH(QString, title);
    QFETCH(QString, button);
    QFETCH(int, opened);
    m_config.latestVersion = latest;
    // The address is filed under the "desktop" key; the failed row leaves the map empty.
    if (!url.isEmpty()) m_config.updateUrl.insert(QStringLiteral("desktop"), url);
    auto flow = model().checkForUpdatesFlow();
    if (latest.isEmpty()) {
      // "Checking…" stays while the check waits for a version.
      NavHandle* checking = m_window->waitForPopup();
      QVERIFY(checking);
      QCOMPARE(checking->item()->objectName(), QStringLiteral("updateCheckingDialog"));
      // Moves the scheduler's clock past the checker's wait for a version, so the failure shows
      // without three real seconds passing.
      m_rig->sched.advance(3s);
    }
    // The top popup may be missing or still be the checking dialog, so both are ruled out before
    // the result is read.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->navigator->topPopup() &&
                                 m_window->navigator->topPopup()->item()->objectName() == "updateResultDialog",
                             30000);
    // The checking dialog can still be counted for a moment after the result has opened.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->navigator->openPopups(), 1, 30000);  // "Checking…" has closed
    NavHandle* result = m_window->navigator->topPopup();
    QCOMPARE(result->item()->property("title").toString(), title);
    QCOMPARE(result->item()->property("buttonText").toString(), button);
    // Presses the button in every row, including those where it reads Close, to show that a press
    // alone opens nothing.
    result->close(QStringLiteral("button"));
    await(std::move(flow));
    QCOMPARE(int(m_urls.opened.size()), opened);
    if (opened) QCOMPARE(m_urls.opened.first(), QUrl(url));
    // With the ftp address nothing is opened, and the address must be on the clipboard instead.
    if (button == "Download" && !opened) QCOMPARE(QGuiApplication::clipboard()->text(), url);
    // The rows with a newer version are the ones with a Download button, so the update mark must
    // agree with the button.
    QCOMPARE(model().hasUpdate(), button == "Download");
  }
};

DROVEL_TEST_MAIN(SettingsPageModelTest)
#include "settings_page_model_test.moc"
