// The shell's reactions against tests/app/fake_daemon.py behind the real
// bridge: the live state is fed line by line into a real LiveStateStore,
// dialogs open through a real Navigator in an offscreen window, the
// notes and the live state run in virtual time. The first restart against
// the real daemon manager runs in the simulated world of manager_world.h.
#include "shell/shell_reactions.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtTest>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "navigation/navigator.h"
#include "providers/live_state_store.h"
#include "shell/shell_prompts.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/manager_world.h"
#include "testsupport/quick_items.h"
#include "testsupport/navigator_window.h"
#include "testsupport/recorders.h"
#include "testsupport/test_main.h"
#include "theme/app_theme.h"
#include "theme/tone.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Notes every request as "METHOD /path body" when it is made, then hands it on.
class RecordingClient : public HttpClient {
 public:
  explicit RecordingClient(HttpClient& inner) : m_inner(inner) {}
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    QString entry = QString::fromLatin1(request.method) + u' ' + request.url.path();
    if (!request.body.isEmpty()) entry += u' ' + QString::fromUtf8(request.body);
    calls << entry;
    return m_inner.send(std::move(request));
  }
  QStringList calls;

 private:
  HttpClient& m_inner;
};

QByteArray stateLine(const Json& body) {
  Json j = body;
  j["type"] = "state";
  return "data: " + dumpJson(j);
}

QByteArray eventLine(const Json& event) {
  return "data: " + dumpJson(Json{{"type", "transfer_event"}, {"event", event}});
}

Json pending(const char* id, const char* deviceId = "dev-B") {
  return Json{{"sessionId", id},
              {"remoteDeviceId", deviceId},
              {"remoteDeviceName", "Beta"},
              {"files", Json::array({Json{{"name", "a.txt"}, {"relativePath", "a.txt"}, {"size", 12}}})}};
}

QString restartText(const DaemonManager::RestartArgs& a) {
  return QStringLiteral("restart dir=%1 name=%2 confirm=%3 integrity=%4 strategy=%5 tls=%6")
      .arg(a.downloadDir.value_or("-"), a.customDeviceName.value_or("-"))
      .arg(a.receiveConfirm.value_or(false))
      .arg(a.integrityCheckEnabled.value_or(false))
      .arg(a.conflictStrategy.value_or("-"))
      .arg(a.tlsEncryptionEnabled.value_or(false));
}

}  // namespace

class ShellReactionsTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  std::unique_ptr<FakeDaemonProcess> m_fake;
  VirtualScheduler m_clock;
  QtScheduler m_real;
  QtHttpClient m_http;
  std::unique_ptr<RecordingClient> m_recording;
  std::unique_ptr<HttpBridge> m_bridge;
  std::unique_ptr<NavigatorWindow> m_win;
  UrlRecorder m_urls;

  std::unique_ptr<PreferenceStore> m_prefs;
  std::unique_ptr<SettingsNotifier> m_settings;
  std::unique_ptr<EventStreamClient> m_stream;
  std::unique_ptr<LiveStateStore> m_live;
  QStringList m_power;
  std::unique_ptr<PowerManager> m_powerManager;
  QStringList m_restarts;
  std::unique_ptr<ShellReactions> m_reactions;
  int m_prefsSerial = 0;

  void control(const Json& routes) {
    m_fake->setControl(Json{{"routes", routes}});
    m_fake->clearRequests();
  }

  // Settings from a fresh store; `unreadable` makes one that cannot be read.
  void makeSettings(bool unreadable = false, const QString& name = QString()) {
    const QString path = m_dir.filePath(QStringLiteral("prefs%1.ini").arg(++m_prefsSerial));
    if (unreadable) QDir().mkpath(path);
    if (!name.isEmpty()) {
      PreferenceStore seed(path);
      seed.setText("customDeviceName", name);
      seed.sync();
    }
    m_prefs = std::make_unique<PreferenceStore>(path);
    m_settings = std::make_unique<SettingsNotifier>(*m_prefs);
  }

  void bind() {
    m_reactions = std::make_unique<ShellReactions>(
        ShellReactions::Deps{*m_live, *m_settings, *m_bridge, m_win->navigator.get(), *m_powerManager,
                             [this](DaemonManager::RestartArgs args) { m_restarts << restartText(args); }});
  }

  void feed(const QByteArray& line) {
    m_stream->handleLine(line);
    m_clock.advance(LiveStateStore::kThrottle);
  }

  void pendingList(const Json& list) {
    feed(
        stateLine(Json{{"self", nullptr}, {"devices", Json::array()}, {"sessions", Json::array()}, {"pending", list}}));
  }

  // Runs what waits for "after the current frame".
  static void afterFrames() {
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
  }

  QList<NavHandle*> open(const QString& objectName) {
    QList<NavHandle*> out;
    for (NavHandle* h : m_win->navigator->findChildren<NavHandle*>())
      if (h->isOpen() && h->item() && h->item()->objectName() == objectName) out << h;
    return out;
  }

  template <typename Model>
  Model* modelOf(NavHandle* h) {
    return h && h->item() ? qobject_cast<Model*>(h->item()->property("model").value<QObject*>()) : nullptr;
  }

  NoteQueue& notes() { return *m_win->navigator->notes(); }

  QStringList requests(const QString& path) const {
    QStringList out;
    for (const QString& c : m_recording->calls)
      if (c.section(u' ', 1, 1) == path) out << c;
    return out;
  }

 private slots:
  void initTestCase() {
    m_fake = std::make_unique<FakeDaemonProcess>();
    QVERIFY(m_fake->start());
    const int port = m_fake->port();
    m_recording = std::make_unique<RecordingClient>(m_http);
    m_bridge = std::make_unique<HttpBridge>(
        *m_recording, [port] { return port; }, m_real);
    m_win = std::make_unique<NavigatorWindow>(m_clock);
    QVERIFY(m_win->load(QSize(800, 600)));
    QDesktopServices::setUrlHandler("http", &m_urls, "open");
    QDesktopServices::setUrlHandler("https", &m_urls, "open");
  }

  void init() {
    control(Json::object());
    m_recording->calls.clear();
    m_restarts.clear();
    m_power.clear();
    m_urls.opened.clear();
    makeSettings();
    m_stream = std::make_unique<EventStreamClient>(
        EventStreamClient::Deps{m_clock, m_http, [this] { return m_fake->port(); }});
    m_live = std::make_unique<LiveStateStore>(LiveStateStore::Deps{m_clock, *m_stream});
    m_powerManager = std::make_unique<PowerManager>(std::make_unique<RecordingKeepAwake>(&m_power));
  }

  void cleanup() {
    m_reactions.reset();
    while (NavHandle* h = m_win->navigator->topPopup()) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    notes().clear();
    m_powerManager.reset();
    m_live.reset();
    m_stream.reset();
    m_settings.reset();
    m_prefs.reset();
  }

  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    m_win.reset();
  }

  // ---------------------------------------------------------------- settings

  // The record loaded at binding is the first: it asks for a restart, held
  // until the shell has queued its first daemon start.
  void firstRecordRestartsAfterTheFirstStart() {
    bind();
    QVERIFY(m_reactions->restartHeld());
    QVERIFY(m_restarts.isEmpty());
    QVERIFY(m_recording->calls.isEmpty());
    m_reactions->daemonStartRequested();
    QCOMPARE(m_restarts.size(), 1);
    QVERIFY2(m_restarts[0].contains("strategy=rename tls=1"), qPrintable(m_restarts[0]));
    m_reactions->daemonStartRequested();
    QCOMPARE(m_restarts.size(), 1);
    // Later changes go at once; a held one is the newest record.
    m_settings->setConflictStrategy("skip");
    QCOMPARE(m_restarts.size(), 2);
    QVERIFY(m_restarts[1].contains("strategy=skip"));
  }

  void settingsReachTheDaemon_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("posts");
    QTest::addColumn<QString>("restart");  // "" = none
    QTest::newRow("theme only") << "theme" << QStringList{} << "";
    QTest::newRow("language only") << "locale" << QStringList{} << "";
    QTest::newRow("confirmation") << "confirm" << QStringList{R"(POST /config/receive-confirm {"enabled":false})"}
                                  << "";
    QTest::newRow("integrity check") << "integrity" << QStringList{R"(POST /config/integrity-check {"enabled":true})"}
                                     << "";
    QTest::newRow("device name") << "name" << QStringList{R"(POST /config/device-name {"deviceName":"Desk"})"} << "";
    QTest::newRow("empty device name") << "emptyName" << QStringList{R"(POST /config/device-name {"deviceName":""})"}
                                       << "";
    QTest::newRow("download folder") << "dir" << QStringList{} << "dir=/data/new";
    QTest::newRow("conflict strategy") << "strategy" << QStringList{} << "strategy=overwrite";
    QTest::newRow("not loaded") << "unloaded" << QStringList{} << "";
  }

  void settingsReachTheDaemon() {
    QFETCH(QString, change);
    QFETCH(QStringList, posts);
    QFETCH(QString, restart);
    // The daemon refuses every push: nothing waits for them or shows it.
    control({{"/config/receive-confirm", Json{{"status", 500}}},
             {"/config/integrity-check", Json{{"status", 500}}},
             {"/config/device-name", Json{{"status", 500}}}});
    makeSettings(change == "unloaded", change == "emptyName" ? QStringLiteral("Desk") : QString());
    bind();
    m_reactions->daemonStartRequested();
    QCOMPARE(m_restarts.size(), change == "unloaded" ? 0 : 1);
    m_restarts.clear();

    SettingsNotifier& s = *m_settings;
    if (change == "theme") s.setThemeMode(ThemeMode::Dark);
    if (change == "locale") s.setLocale("zh");
    if (change == "confirm" || change == "unloaded") s.setReceiveConfirm(false);
    if (change == "integrity") s.setIntegrityCheckEnabled(true);
    if (change == "name") s.setCustomDeviceName("  Desk ");
    if (change == "emptyName") s.setCustomDeviceName("");
    if (change == "dir") s.setDownloadDir("/data/new");
    if (change == "strategy") s.setConflictStrategy("overwrite");

    // The pushes are made at once (and not waited for).
    QCOMPARE(m_recording->calls, posts);
    QCOMPARE(m_restarts.size(), restart.isEmpty() ? 0 : 1);
    if (!restart.isEmpty()) QVERIFY2(m_restarts[0].contains(restart), qPrintable(m_restarts[0]));
    // The same value again sends nothing more.
    if (change == "confirm") {
      s.setReceiveConfirm(false);
      QCOMPARE(m_recording->calls.size(), 1);
    }
    if (!posts.isEmpty()) QTRY_COMPARE(m_fake->requests().size(), 1);
  }

  // A daemon that outlived the last window runs with the stored settings:
  // the shell's start adopts it and the first record's restart, queued
  // behind that start, leaves it running. Asked before the start, the
  // same restart would have shut it down.
  void theFirstRestartAdoptsADaemonThatOutlivedTheWindow_data() {
    QTest::addColumn<bool>("restartFirst");
    QTest::newRow("restart held until the start") << false;
    QTest::newRow("restart before the start (the old order)") << true;
  }

  void theFirstRestartAdoptsADaemonThatOutlivedTheWindow() {
    QFETCH(bool, restartFirst);
    ManagerWorld w;
    const AppSettings& stored = m_settings->value();
    w.settings.downloadDir = stored.downloadDir;
    w.settings.customDeviceName = stored.customDeviceName;
    w.settings.receiveConfirm = stored.receiveConfirm;
    w.settings.integrityCheckEnabled = stored.integrityCheckEnabled;
    w.settings.conflictStrategy = stored.conflictStrategy;
    FakeDaemon* outlived = w.addDaemon(53319, w.wantedConfig());
    DaemonManager& manager = w.mgr();

    EventStreamClient stream(EventStreamClient::Deps{w.scheduler, w.net, [] { return 53319; }});
    LiveStateStore live(LiveStateStore::Deps{w.scheduler, stream});
    HttpBridge bridge(
        w.net, [] { return 53319; }, w.scheduler);
    ShellReactions reactions(ShellReactions::Deps{
        live, *m_settings, bridge, nullptr, *m_powerManager,
        [&manager](DaemonManager::RestartArgs args) { auto restarting = manager.restart(std::move(args)); }});
    // As the application wires it: the shell's first start, then the
    // reactions are told.
    if (restartFirst) reactions.daemonStartRequested();
    auto starting = manager.start();
    reactions.daemonStartRequested();
    QVERIFY(w.scheduler.advanceUntil(
        [&] { return manager.status() == DaemonManager::Status::Running && w.scheduler.pendingTimers() == 0; }, 2min));
    w.scheduler.advance(30s);

    // Asked first, the restart tries to stop the daemon (it is refused
    // only because the manager has not read that daemon's secret yet).
    QCOMPARE(w.net.requestsTo("/shutdown").size(), restartFirst ? 1 : 0);
    if (!restartFirst) {
      QVERIFY(outlived->answering());
      QCOMPARE(w.launcher.launches.size(), 0);
    }
    QCOMPARE(manager.status(), DaemonManager::Status::Running);
  }

  // ---------------------------------------------------------------- incoming transfers

  // One dialog per request: listing it again (before or after the answer)
  // opens no second one; once the daemon stopped listing an answered id,
  // listing it anew asks again.
  void onePromptPerSessionId() {
    bind();
    pendingList(Json::array({pending("s1")}));
    QVERIFY(open("receiveConfirmDialog").isEmpty());  // after the current frame
    afterFrames();
    QCOMPARE(open("receiveConfirmDialog").size(), 1);
    pendingList(Json::array({pending("s1"), pending("s2")}));
    afterFrames();
    QCOMPARE(open("receiveConfirmDialog").size(), 2);
    pendingList(Json::array({pending("s1")}));
    afterFrames();
    QCOMPARE(open("receiveConfirmDialog").size(), 2);  // s2 left, its dialog stays

    NavHandle* first = nullptr;
    for (NavHandle* h : open("receiveConfirmDialog"))
      if (modelOf<ReceiveConfirmPrompt>(h)->sessionId() == "s1") first = h;
    QVERIFY(first);
    QPointer<NavHandle> closing(first);
    modelOf<ReceiveConfirmPrompt>(first)->decline();
    QTRY_VERIFY(!closing || !closing->isOpen());
    QTRY_COMPARE(requests("/receive/decline").size(), 1);
    QCOMPARE(requests("/receive/decline")[0], QStringLiteral(R"(POST /receive/decline {"sessionId":"s1"})"));

    // Still listed (the list lags behind the answer): no second dialog.
    pendingList(Json::array({pending("s1"), pending("s2")}));
    afterFrames();
    QCOMPARE(open("receiveConfirmDialog").size(), 1);
    QCOMPARE(modelOf<ReceiveConfirmPrompt>(open("receiveConfirmDialog").first())->sessionId(), QStringLiteral("s2"));
    // Gone, then asked again under the same id.
    pendingList(Json::array());
    pendingList(Json::array({pending("s1")}));
    afterFrames();
    QCOMPARE(open("receiveConfirmDialog").size(), 2);
  }

  // Accept posts the trust choice and closes its own dialog, not the one
  // that opened above it meanwhile.
  void acceptClosesItsOwnDialog() {
    bind();
    pendingList(Json::array({pending("s1")}));
    afterFrames();
    NavHandle* confirm = open("receiveConfirmDialog").value(0);
    QVERIFY(confirm);
    QQuickItem* trust = findItem(confirm->item()->property("contentItem").value<QQuickItem*>(), "receiveTrustCheck");
    QVERIFY(trust && trust->isVisible());
    // An identity prompt opens on top.
    feed(eventLine(Json{{"type", "session_failed"},
                        {"sessionId", "x1"},
                        {"direction", "send"},
                        {"message", "peer certificate mismatch for device:dev-C"}}));
    afterFrames();
    QCOMPARE(m_win->navigator->topPopup()->item()->objectName(), QStringLiteral("identityChangedDialog"));

    auto* prompt = modelOf<ReceiveConfirmPrompt>(confirm);
    prompt->setTrust(true);
    QPointer<NavHandle> closing(confirm);
    prompt->accept();
    QVERIFY(prompt->busy());
    QTRY_VERIFY(!closing || !closing->isOpen());
    QCOMPARE(requests("/receive/accept"), QStringList{R"(POST /receive/accept {"sessionId":"s1","trustDevice":true})"});
    QCOMPARE(open("identityChangedDialog").size(), 1);
    // Only the failed send's own note.
    QTRY_VERIFY(notes().showing());
    QCOMPARE(notes().text(), QStringLiteral("Send failed"));
  }

  // The daemon stopped waiting (404): the dialog closes with a note.
  void acceptAfterTheDaemonGaveUp() {
    control({{"POST /receive/accept", Json{{"status", 404}, {"body", {{"error", "no pending request"}}}}}});
    bind();
    pendingList(Json::array({pending("s1", "")}));
    afterFrames();
    NavHandle* confirm = open("receiveConfirmDialog").value(0);
    QVERIFY(confirm);
    auto* prompt = modelOf<ReceiveConfirmPrompt>(confirm);
    QVERIFY(!prompt->property("showTrust").toBool());
    QPointer<NavHandle> closing(confirm);
    prompt->accept();
    QTRY_VERIFY(!closing || !closing->isOpen());
    QTRY_VERIFY(notes().showing());
    QCOMPARE(notes().text(), QStringLiteral("This transfer request has expired"));
    QCOMPARE(requests("/receive/accept"),
             QStringList{R"(POST /receive/accept {"sessionId":"s1","trustDevice":false})"});
  }

  // ---------------------------------------------------------------- changed identities

  void identityChangedPrompt() {
    control({{"POST /trust/reset-peer", Json::array({Json{{"status", 500}}, Json{{"body", {{"ok", true}}}}})}});
    bind();
    feed(stateLine(Json{{"self", nullptr},
                        {"devices", Json::array({Json{{"deviceId", "dev-B"},
                                                      {"deviceName", "Beta"},
                                                      {"ip", "10.0.0.3"},
                                                      {"port", 53317},
                                                      {"status", "online"}}})},
                        {"sessions", Json::array({Json{{"sessionId", "s9"}, {"state", "transferring"}}})},
                        {"pending", nullptr}}));
    // A failure without the device words prompts nothing.
    feed(eventLine(Json{{"type", "session_failed"},
                        {"sessionId", "s8"},
                        {"direction", "send"},
                        {"message", "peer certificate mismatch for host:10.0.0.3"}}));
    afterFrames();
    QVERIFY(open("identityChangedDialog").isEmpty());

    feed(eventLine(Json{{"type", "session_failed"},
                        {"sessionId", "s9"},
                        {"direction", "send"},
                        {"message", "tls: peer certificate mismatch for device:dev-B (pinned)"}}));
    afterFrames();
    QCOMPARE(open("identityChangedDialog").size(), 1);
    NavHandle* dialog = open("identityChangedDialog").first();
    auto* prompt = modelOf<IdentityChangedPrompt>(dialog);
    QCOMPARE(prompt->property("text").toString(),
             QStringLiteral("Beta may have been reinstalled or changed certificates. Confirm to reset the pinned "
                            "fingerprint."));
    QCOMPARE(m_reactions->mismatchPromptSessions(), QStringList{"s9"});
    // Another change while it is open asks nothing more.
    feed(eventLine(Json{{"type", "session_progress"},
                        {"sessionId", "p1"},
                        {"direction", "send"},
                        {"sentBytes", 1},
                        {"totalBytes", 10}}));
    afterFrames();
    QCOMPARE(open("identityChangedDialog").size(), 1);

    // The reset fails: the dialog stays, nothing is shown.
    prompt->confirm();
    QVERIFY(prompt->busy());
    QTRY_VERIFY(!prompt->busy());
    QVERIFY(dialog->isOpen());
    QVERIFY(!notes().showing() || notes().text() == QStringLiteral("Send failed"));
    // It succeeds: the dialog closes with the note.
    QPointer<NavHandle> closing(dialog);
    prompt->confirm();
    QTRY_VERIFY(!closing || !closing->isOpen());
    QTRY_VERIFY(notes().showing());
    QCOMPARE(notes().text(), QStringLiteral("Old trust cleared. Send again to establish trust."));
    QCOMPARE(requests("/trust/reset-peer"), (QStringList{R"(POST /trust/reset-peer {"deviceId":"dev-B"})",
                                                         R"(POST /trust/reset-peer {"deviceId":"dev-B"})"}));
    QVERIFY(m_reactions->mismatchPromptSessions().isEmpty());

    // While the failed entry is still in the progress map, the next change
    // asks again; a device without a name is named by its id.
    feed(eventLine(Json{{"type", "session_failed"},
                        {"sessionId", "s7"},
                        {"direction", "send"},
                        {"message", "peer certificate mismatch for device:dev-X"}}));
    afterFrames();
    QCOMPARE(open("identityChangedDialog").size(), 2);
    auto* unnamed = modelOf<IdentityChangedPrompt>(m_win->navigator->topPopup());
    QVERIFY(unnamed->property("text").toString().startsWith("dev-X may have"));
    unnamed->cancel();
    QTRY_COMPARE(open("identityChangedDialog").size(), 1);
    feed(eventLine(Json{{"type", "session_progress"},
                        {"sessionId", "p1"},
                        {"direction", "send"},
                        {"sentBytes", 2},
                        {"totalBytes", 10}}));
    afterFrames();
    QCOMPARE(open("identityChangedDialog").size(), 2);
  }

  // ---------------------------------------------------------------- received texts

  void receivedTextIsCopiedAndItsLinkOffered() {
    bind();
    feed(eventLine(Json{{"type", "text_received"},
                        {"sessionId", "text-1"},
                        {"direction", "receive"},
                        {"message", "see HTTP://a and http://b/c?d=1 now"}}));
    afterFrames();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("see HTTP://a and http://b/c?d=1 now"));
    QVERIFY(notes().showing());
    QCOMPARE(notes().text(), QStringLiteral("Text copied to clipboard"));
    QCOMPARE(notes().actionText(), QStringLiteral("View details"));
    notes().triggerAction();
    QCOMPARE(open("receivedTextSheet").size(), 1);
    NavHandle* sheet = open("receivedTextSheet").first();
    auto* view = modelOf<ReceivedTextView>(sheet);
    QVERIFY(view->hasLink());
    QCOMPARE(view->linkText(), QStringLiteral("http://b/c?d=1"));
    QPointer<NavHandle> closing(sheet);
    view->openLink();
    QTRY_VERIFY(!closing || !closing->isOpen());
    QCOMPARE(m_urls.opened, QList<QUrl>{QUrl("http://b/c?d=1")});

    // Copy All copies again, closes and notes.
    QGuiApplication::clipboard()->setText("other");
    notes().clear();
    feed(eventLine(Json{
        {"type", "text_received"}, {"sessionId", "text-2"}, {"direction", "receive"}, {"message", "no link here"}}));
    afterFrames();
    notes().triggerAction();
    NavHandle* second = open("receivedTextSheet").value(0);
    QVERIFY(second);
    auto* plain = modelOf<ReceivedTextView>(second);
    QVERIFY(!plain->hasLink());
    QQuickItem* openLink =
        findItem(second->item()->property("contentItem").value<QQuickItem*>(), "receivedTextOpenLink");
    QVERIFY(openLink && !openLink->isVisible());
    QGuiApplication::clipboard()->setText("other");
    closing = second;
    plain->copyAll();
    QTRY_VERIFY(!closing || !closing->isOpen());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("no link here"));
    QCOMPARE(notes().text(), QStringLiteral("Text copied to clipboard"));
    QCOMPARE(m_urls.opened.size(), 1);
  }

  // ---------------------------------------------------------------- results

  void resultNotes_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("tone");
    QTest::newRow("received") << "session_completed"
                              << "receive"
                              << "Received"
                              << "check_circle" << tone::kOk;
    QTest::newRow("sent") << "session_completed"
                          << "send"
                          << "Sent"
                          << "check_circle" << tone::kOk;
    QTest::newRow("receive failed") << "session_failed"
                                    << "receive"
                                    << "Receive failed"
                                    << "error" << tone::kCaution;
    QTest::newRow("send failed") << "session_failed"
                                 << "send"
                                 << "Send failed"
                                 << "error" << tone::kCaution;
  }

  // 2 s, replacing the note that shows.
  void resultNotes() {
    QFETCH(QString, type);
    QFETCH(QString, direction);
    QFETCH(QString, text);
    QFETCH(QString, icon);
    QFETCH(QString, tone);
    bind();
    notes().show("something else", 60000);
    feed(eventLine(Json{{"type", toStd(type)}, {"sessionId", "r1"}, {"direction", toStd(direction)}}));
    afterFrames();
    QCOMPARE(notes().text(), text);
    QCOMPARE(notes().icon(), icon);
    QCOMPARE(notes().iconTone(), tone);
    QCOMPARE(notes().queued(), 0);
    m_clock.advance(1999ms);
    QVERIFY(notes().showing());
    m_clock.advance(1ms);
    QVERIFY(!notes().showing());
  }

  // Nothing is shown once the shell is gone, even what was already asked
  // for.
  void nothingAfterDisposal() {
    bind();
    feed(eventLine(Json{{"type", "session_completed"}, {"sessionId", "r1"}, {"direction", "send"}}));
    pendingList(Json::array({pending("s1")}));
    m_reactions->dispose();
    afterFrames();
    QVERIFY(!notes().showing());
    QVERIFY(open("receiveConfirmDialog").isEmpty());
  }

  // ---------------------------------------------------------------- keeping awake

  void keepAwake_data() {
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<bool>("awake");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("transferring") << QStringList{"transferring"} << true;
    QTest::newRow("paused counts") << QStringList{"paused"} << true;
    QTest::newRow("awaiting confirmation") << QStringList{"completed", "awaiting_confirm"} << true;
    QTest::newRow("connecting") << QStringList{"connecting"} << true;
    QTest::newRow("ended only") << QStringList{"completed", "failed", "cancelled"} << false;
  }

  void keepAwake() {
    QFETCH(QStringList, states);
    QFETCH(bool, awake);
    bind();
    QVERIFY(m_power.isEmpty());  // asleep at first: nothing to tell
    Json sessions = Json::array();
    for (int i = 0; i < states.size(); ++i)
      sessions.push_back(Json{{"sessionId", toStd(QStringLiteral("s%1").arg(i))}, {"state", toStd(states[i])}});
    feed(stateLine(Json{{"self", nullptr}, {"devices", Json::array()}, {"sessions", sessions}, {"pending", nullptr}}));
    QCOMPARE(m_powerManager->active(), awake);
    // The last active session ends: sleep is allowed again.
    feed(stateLine(Json{{"self", nullptr},
                        {"devices", Json::array()},
                        {"sessions", Json::array({Json{{"sessionId", "s0"}, {"state", "completed"}}})},
                        {"pending", nullptr}}));
    QVERIFY(!m_powerManager->active());
    QCOMPARE(m_power, awake ? QStringList({"prevent", "allow"}) : QStringList());
  }

  // Disposal always lets the machine sleep.
  void disposalAllowsSleep() {
    bind();
    feed(stateLine(Json{{"self", nullptr},
                        {"devices", Json::array()},
                        {"sessions", Json::array({Json{{"sessionId", "s0"}, {"state", "paused"}}})},
                        {"pending", nullptr}}));
    QCOMPARE(m_power, QStringList{"prevent"});
    m_reactions.reset();
    QCOMPARE(m_power, (QStringList{"prevent", "allow"}));
    QVERIFY(!m_powerManager->active());
  }
};

DROVEL_TEST_MAIN(ShellReactionsTest)
#include "shell_reactions_test.moc"
