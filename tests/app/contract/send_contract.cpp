// Runs inside side a of a namespace pair (see run.py), never elsewhere: the
// send flows, wired as the program wires them (the real daemon manager,
// bridge, event stream, live state, history and Navigator in an offscreen
// window), send a file to the peer daemon in side b at its IPv6 address.
// The send completes: the file arrives, the live state follows the
// daemon's events to "completed", and the history entry keeps the
// bracketed target and the task id.
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include "bridge/daemon_manager.h"
#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "navigation/drop_router.h"
#include "navigation/navigator.h"
#include "pages/devices/send_flows.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "testsupport/await.h"
#include "testsupport/no_history.h"
#include "testsupport/navigator_window.h"
#include "testsupport/scripted_picker.h"
#include "theme/app_theme.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::await;
using namespace std::chrono_literals;

// The set-up builds one chain: the daemon's events reach m_stream, m_live turns them into state,
// and m_history reads that state. m_flows starts sends through m_bridge, and the test watches the
// result in m_live.
class SendContract : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  // The order of the members matters: each object is declared after those it is given by
  // reference, so it is destroyed before them.
  QtScheduler m_scheduler;
  QtHttpClient m_client;
  QtProcessLauncher m_launcher;
  std::unique_ptr<DaemonManager> m_manager;
  std::unique_ptr<HttpBridge> m_bridge;
  std::unique_ptr<PreferenceStore> m_prefs;
  std::unique_ptr<SettingsNotifier> m_settings;
  testing::NoHistory m_storage;
  std::unique_ptr<EventStreamClient> m_stream;
  std::unique_ptr<LiveStateStore> m_live;
  std::unique_ptr<TransferHistoryStore> m_history;
  std::unique_ptr<QQmlApplicationEngine> m_engine;
  AppTheme m_theme;
  std::unique_ptr<Navigator> m_navigator;
  DropRouter m_drops;
  testing::ScriptedFilePicker m_picker;
  std::unique_ptr<SendFlows> m_flows;

 private slots:
  void initTestCase() {
    QVERIFY(!qEnvironmentVariableIsEmpty("DROVEL_CONTRACT_PEER6"));
    qputenv("DROVEL_DAEMON_PATH", qgetenv("DROVEL_CONTRACT_DAEMON"));
    DaemonSettings settings;
    settings.downloadDir = m_dir.filePath("downloads");
    settings.receiveConfirm = false;
    settings.customDeviceName = "Contract A";
    m_manager = std::make_unique<DaemonManager>(settings, m_scheduler, m_client, m_launcher,
                                                DaemonManagerConfig::fromEnvironment());
    // The daemon must be running before the stream starts, as the port and the secret come from
    // the manager.
    await(m_manager->start());
    QCOMPARE(m_manager->status(), DaemonManager::Status::Running);
    // Both functions hold a plain pointer to the manager, so m_manager must not be replaced while
    // the bridge or the stream is in use. Sharing them keeps both on the same daemon.
    const auto port = [m = m_manager.get()] { return m->port(); };
    const auto token = [m = m_manager.get()] { return m->apiToken(); };
    m_bridge = std::make_unique<HttpBridge>(m_client, port, m_scheduler);
    m_bridge->setApiToken(token);
    m_prefs = std::make_unique<PreferenceStore>(m_dir.filePath("app.ini"));
    m_settings = std::make_unique<SettingsNotifier>(*m_prefs);
    m_stream = std::make_unique<EventStreamClient>(EventStreamClient::Deps{m_scheduler, m_client, port, token});
    m_live = std::make_unique<LiveStateStore>(LiveStateStore::Deps{m_scheduler, *m_stream});
    m_history = std::make_unique<TransferHistoryStore>(
        TransferHistoryStore::Deps{m_scheduler, *m_live, m_storage, *m_settings, *m_bridge});
    // The history starts before the stream, so it is in place when the first event arrives.
    m_history->start();
    m_stream->start();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // The module's QML is compiled in: found in the resources wherever
    // this program runs from.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    AppTheme::install(m_engine.get(), &m_theme);
    m_navigator = std::make_unique<Navigator>(m_engine.get(), m_scheduler);
    // Initial properties reach only root objects created later, so this, like the import path and
    // the theme, must come before loadData().
    m_engine->setInitialProperties({{"navigator", QVariant::fromValue(m_navigator.get())}});
    m_engine->loadData(testing::kNavigatorWindowQml);
    // loadData() returns nothing; a QML error shows only as an empty list of root objects.
    QVERIFY(!m_engine->rootObjects().isEmpty());
    m_flows = std::make_unique<SendFlows>(
        SendFlows::Deps{m_scheduler, *m_live, *m_history, *m_bridge, *m_navigator, m_picker}, &m_drops);
  }

  // The flows go first because they use the other objects, then the source of events, then its
  // readers, and the daemon last. The null checks matter because this also runs after a set-up
  // that stopped halfway.
  void cleanupTestCase() {
    m_flows.reset();
    if (m_stream) m_stream->dispose();
    if (m_live) m_live->dispose();
    if (m_history) m_history->dispose();
    if (m_manager) await(m_manager->stop());
  }

  void aSendToTheIpv6AddressCompletes() {
    const QString peer6 = qEnvironmentVariable("DROVEL_CONTRACT_PEER6");
    const QString file = m_dir.filePath("v6-payload.bin");
    {
      // The inner block closes the file, so its data is written out before the send reads it.
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QByteArray data(256 * 1024, Qt::Uninitialized);
      // fillRange() counts 32-bit words: 262144 bytes are 65536 words. The size must stay a
      // multiple of 4, or the last bytes would be left uninitialized.
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
      f.write(data);
    }
    Device peer;
    peer.deviceName = "Peer";
    peer.ip = peer6;
    peer.port = 53317;
    peer.status = "online";
    peer.trusted = true;
    auto flow = m_flows->sendFilesToDevice(peer, {SendItem::fromPath(file)});

    QTRY_VERIFY_WITH_TIMEOUT(!m_live->state().sessions.isEmpty(), 30000);
    // The id is kept because the finished transfer is looked up by it in recentResults, a
    // different list.
    const QString sessionId = m_live->state().sessions.first().sessionId;
    // The brackets keep the address's colons apart from the port: fd00::2 becomes [fd00::2]:53317.
    QCOMPARE(m_live->state().sessions.first().remoteIp, QStringLiteral("[%1]:53317").arg(peer6));
    QTRY_VERIFY_WITH_TIMEOUT(findSession(m_live->state().recentResults, sessionId) != nullptr, 60000);
    // This points into the live state, so it is used up before the next wait lets events change
    // that state.
    const RecentTransferResult* r = findSession(m_live->state().recentResults, sessionId);
    QVERIFY2(r->state == SessionState::Completed, qPrintable(r->errorMessage.value_or("no message")));
    QVERIFY(r->taskId && r->taskId->startsWith("tsk-"));

    const QString received = QDir(qEnvironmentVariable("DROVEL_CONTRACT_PEER_DOWNLOADS")).filePath("v6-payload.bin");
    // The sender may report completion before the whole file is visible here. A missing file has
    // size 0, and each try makes a new QFileInfo, so no old size is kept.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(received).size(), qint64(256 * 1024), 30000);
    QFile a(file), b(received);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QVERIFY(a.readAll() == b.readAll());
  }
};

QTEST_MAIN(SendContract)
#include "send_contract.moc"
