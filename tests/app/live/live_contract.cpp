// The live state, event stream and history against two real drovel-daemon
// processes. Runs inside namespace "a" of a pair made by contract.py, which
// starts daemon a (confirmation on) there and daemon b in namespace "b":
//  - a 300-file folder sent a -> b reaches "completed" with its history
//    entry written, and a new store reads that entry back displaced;
//  - b sends to a: the pending receive appears, is accepted, and the
//    receive entry names files under a's download folder;
//  - a send that b declines leaves a retryable entry whose retry items
//    resolve (the folder among them).
// Daemon b's own API is reached through a socket made inside its namespace.
#include <QtTest>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "providers/history_file.h"
#include "providers/live_state_store.h"
#include "providers/retry_items.h"
#include "providers/transfer_history_store.h"
#include "testsupport/await.h"
#include "testsupport/test_waits.h"
#include "testsupport/ns_request.h"
#include "utils/task_id.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

// Gives an empty string for a variable that is not set, and toInt() turns that into 0. The skip in
// initTestCase relies on both.
QString env(const char* name) { return qEnvironmentVariable(name); }

// Makes missing parent folders first. The file closes when f goes out of scope, so its bytes are
// written out before the caller starts a transfer.
void writeFile(const QString& path, qsizetype size, char fill) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(size, fill));
}

// Null while the store has no result with this id; the tests poll on that to wait for the history
// entry.
const RecentTransferResult* entryOf(const LiveStateStore& s, const QString& id) {
  return findSession(s.state().recentResults, id);
}

// Empty when the session is not listed, so a polling compare keeps waiting instead of failing on a
// missing session.
QString sessionState(const LiveStateStore& s, const QString& id) {
  for (const Session& x : s.state().sessions) {
    if (x.sessionId == id) return x.state.text();
  }
  return {};
}

}  // namespace

// The slots run in the order written and share one set of stores and the same two daemons. Each
// test therefore works in its own folder under m_work and looks up results by its own session id,
// never by position or count of results.
class LiveContract : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  // Port 0 means the variables were not set, and the whole run is skipped.
  int m_portA = 0;
  int m_portB = 0;
  QString m_nsB;
  QString m_ipA;
  QString m_ipB;
  QString m_idB;
  QString m_downloadsA;
  QByteArray m_tokenA, m_tokenB;  // the daemons' API secrets
  QString m_work;
  QtScheduler m_scheduler;
  QtHttpClient m_http;
  // Declared in the order they are built. Each object is made from ones above it, so destruction
  // in reverse order removes the history store before the live store, and that before the stream.
  std::unique_ptr<PreferenceStore> m_prefs;
  std::unique_ptr<SettingsNotifier> m_settings;
  std::unique_ptr<HistoryFile> m_history;
  std::unique_ptr<HttpBridge> m_bridge;
  std::unique_ptr<EventStreamClient> m_stream;
  std::unique_ptr<LiveStateStore> m_store;
  std::unique_ptr<TransferHistoryStore> m_historyStore;

  // The address a send goes to, which the declined entry must also give back as its retry target.
  // m_portB is a different port, used for the nsRequest calls to b's API.
  QString target() const { return m_ipB + ":53317"; }

  // Starts the send, then tells both stores about it, which has to wait until the bridge returns
  // the session id. taskId is a reference used after the co_await, so the caller's string must
  // outlive the task; the tests keep it in a local.
  QCoro::Task<Session> send(QList<SendItem> items, const QString& taskId) {
    Session s = co_await m_bridge->startSendFiles(target(), items, taskId);
    SendRetryContext ctx;
    ctx.targetAddress = target();
    for (const SendItem& i : items) {
      // paths and sendItems grow together, so the same index means the same item in both.
      ctx.paths << i.path;
      ctx.sendItems << i.toRetryJson();
    }
    ctx.deviceId = m_idB;
    ctx.deviceName = QStringLiteral("Beta");
    ctx.taskId = taskId;
    // Nothing suspends from here on, so both stores know the session before send() hands it to the
    // test.
    m_store->primeOutgoingSession(s);
    m_historyStore->registerSendContext(s.sessionId, ctx);
    co_return s;
  }

 private slots:
  void initTestCase() {
    m_portA = env("DROVEL_CONTRACT_PORT_A").toInt();
    m_portB = env("DROVEL_CONTRACT_PORT_B").toInt();
    m_nsB = env("DROVEL_CONTRACT_NS_B");
    m_ipA = env("DROVEL_CONTRACT_IP_A");
    m_ipB = env("DROVEL_CONTRACT_IP_B");
    m_idB = env("DROVEL_CONTRACT_ID_B");
    m_downloadsA = env("DROVEL_CONTRACT_DOWNLOADS_A");
    m_tokenA = env("DROVEL_CONTRACT_TOKEN_A").toLatin1();
    m_tokenB = env("DROVEL_CONTRACT_TOKEN_B").toLatin1();
    m_work = env("DROVEL_CONTRACT_WORK");
    // A port that is missing or not a number reads as 0. Skipping here keeps the test slots from
    // running without daemons.
    if (m_portA <= 0 || m_nsB.isEmpty()) QSKIP("run by tests/app/live/contract.py");
    m_prefs = std::make_unique<PreferenceStore>(m_tmp.filePath("app.ini"));
    m_settings = std::make_unique<SettingsNotifier>(*m_prefs);
    m_settings->setDownloadDir(m_downloadsA);
    m_history = std::make_unique<HistoryFile>(m_tmp.filePath("history.ini"));
    const int port = m_portA;
    const QByteArray token = m_tokenA;
    m_bridge = std::make_unique<HttpBridge>(m_http, [port] { return port; }, m_scheduler);
    m_bridge->setApiToken([token] { return token; });
    EventStreamClient::Deps deps{m_scheduler, m_http, [port] { return port; }};
    deps.token = [token] { return token; };
    m_stream = std::make_unique<EventStreamClient>(std::move(deps));
    m_store = std::make_unique<LiveStateStore>(LiveStateStore::Deps{m_scheduler, *m_stream});
    m_historyStore = std::make_unique<TransferHistoryStore>(
        TransferHistoryStore::Deps{m_scheduler, *m_store, *m_history, *m_settings, *m_bridge});
    // The history store starts before the stream, so it is already running when the first events
    // arrive.
    m_historyStore->start();
    m_stream->start();
    // A connection alone is not enough: the next line dereferences self, which the store may fill
    // in later.
    QTRY_VERIFY_WITH_TIMEOUT(m_stream->connected() && m_store->state().self.has_value(), 30000);
    QCOMPARE(m_store->state().self->deviceName, QStringLiteral("Alpha"));
  }

  void folderOf300Files() {
    const QString folder = m_work + "/Folder300";
    qint64 total = 0;
    for (int i = 0; i < 300; ++i) {
      // Sizes cycle through 512, 1512 and so on up to 6512, then start again. Over 300 files this
      // makes 1,050,600 bytes, the total the history entry must report.
      const qsizetype size = 512 + (i % 7) * 1000;
      // For i = 7 this writes 2/f007.bin with 512 bytes of 'h'. The files are spread over five
      // subfolders, 0 to 4.
      writeFile(folder + QStringLiteral("/%1/f%2.bin").arg(i % 5).arg(i, 3, 10, QChar('0')), size, char('a' + i % 26));
      total += size;
    }
    const QString task = newTaskId();
    const Session s = await(send({SendItem::fromPath(folder)}, task));
    QVERIFY(!s.sessionId.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(entryOf(*m_store, s.sessionId) != nullptr, 90000);
    QTRY_COMPARE_WITH_TIMEOUT(sessionState(*m_store, s.sessionId), QStringLiteral("completed"), 30000);
    // A copy, so store updates during the later waits cannot change what is compared.
    const RecentTransferResult e = *entryOf(*m_store, s.sessionId);
    QCOMPARE(e.state, SessionState::Completed);
    QCOMPARE(e.direction, Direction::Send);
    QCOMPARE(e.totalBytes, total);
    // Before discovery has found b, the sender's events name no peer id.
    QVERIFY2(e.deviceKey == m_idB || e.deviceKey == m_ipB, qPrintable(e.deviceKey));
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    QCOMPARE(e.taskId.value(), task);
    QVERIFY(!e.rootPaths.isEmpty());
    // The roots lie inside the sent folder. The trailing slash rules out the folder itself and a
    // sibling whose name merely starts the same.
    for (const QString& p : e.rootPaths) QVERIFY2(p.startsWith(folder + "/"), qPrintable(p));
    // send() registered a context for this id; once the transfer has completed it must be gone.
    QVERIFY(!m_historyStore->sendContext(s.sessionId));

    // Written to the history file; a new store reads it back displaced.
    m_history->flush();
    // Read by path from disk, which is why the flush comes first.
    const auto texts = HistoryFile::readTexts(m_history->path());
    QVERIFY(texts && std::any_of(texts->cbegin(), texts->cend(), [&](const QString& t) { return t.contains(s.sessionId); }));
    HistoryFile again(m_history->path());
    PreferenceStore prefs(m_tmp.filePath("app2.ini"));
    SettingsNotifier settings(prefs);
    settings.setDownloadDir(m_downloadsA);
    const int port = m_portA;
    // This stream is never started, so whatever turns up in the second store came from the history
    // file and not from the daemon.
    EventStreamClient secondStream({m_scheduler, m_http, [port] { return port; }});
    LiveStateStore second({m_scheduler, secondStream});
    TransferHistoryStore secondHistory({m_scheduler, second, again, settings, *m_bridge});
    await(secondHistory.loadPersistedRecentResults());
    const RecentTransferResult* back = entryOf(second, s.sessionId);
    QVERIFY(back);
    QVERIFY(back->displaced);
    QCOMPARE(back->totalBytes, total);
    QCOMPARE(back->rootPaths, e.rootPaths);
  }

  void receiveWithConfirmation() {
    const QString src = m_work + "/fromB";
    writeFile(src + "/hello.txt", 1234, 'h');
    writeFile(src + "/pics/IMG_1.jpg", 4321, 'j');
    Json body = Json::object();
    body["target"] = m_ipA.toStdString();
    // One file and one folder holding one file: two files in all, and also two top-level names.
    // The checks on fileCount and rootPaths below both expect 2.
    body["paths"] = Json::array({(src + "/hello.txt").toStdString(), (src + "/pics").toStdString()});
    const auto [status, answer] = nsRequest(m_nsB, m_portB, "POST", "/tasks/send-local", body, m_tokenB);
    QCOMPARE(status, 200);
    const QString sid = QString::fromStdString(answer.value("sessionId", std::string()));
    QVERIFY(!sid.isEmpty());
    // Reads the state afresh on each poll. A matching id with another name or file count gives
    // false, so the wait goes on until the details are right.
    auto pendingHas = [&] {
      for (const PendingReceive& p : m_store->state().pendingReceives) {
        if (p.sessionId == sid) return p.remoteDeviceName == QLatin1String("Beta") && p.fileCount == 2;
      }
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(pendingHas(), 30000);
    QVERIFY(await(m_bridge->acceptReceive(sid, false)));
    // Waits for both roots, not just for the entry, because the loop below would check nothing on
    // an empty list.
    QTRY_VERIFY_WITH_TIMEOUT(entryOf(*m_store, sid) && entryOf(*m_store, sid)->rootPaths.size() == 2, 30000);
    const RecentTransferResult e = *entryOf(*m_store, sid);
    QCOMPARE(e.state, SessionState::Completed);
    QCOMPARE(e.direction, Direction::Receive);
    QCOMPARE(e.deviceName, QStringLiteral("Beta"));
    for (const QString& p : e.rootPaths) {
      QVERIFY2(p.startsWith(m_downloadsA + "/"), qPrintable(p));
      QVERIFY2(QFileInfo::exists(p), qPrintable(p));
    }
    QCOMPARE(e.topLevelNames, (QStringList{"hello.txt", "pics"}));
    // The only candidate is pics/IMG_1.jpg, whose bytes are all 'j', so the flag cannot depend on
    // real image data.
    QVERIFY(e.hasImportableMedia);
    QTRY_VERIFY_WITH_TIMEOUT(m_store->state().pendingReceives.isEmpty(), 30000);
  }

  void declinedSendCanBeRetried() {
    // With confirmation on, b holds the incoming send as pending until it is answered.
    // folderOf300Files needs it off, since nobody accepts on b there.
    QCOMPARE(nsRequest(m_nsB, m_portB, "POST", "/config/receive-confirm", Json{{"enabled", true}}, m_tokenB).first, 200);
    const QString src = m_work + "/declined";
    writeFile(src + "/note.txt", 100, 'n');
    writeFile(src + "/dir/inner.txt", 200, 'i');
    const QString task = newTaskId();
    const Session s = await(send({SendItem::fromPath(src + "/note.txt"), SendItem::fromPath(src + "/dir")}, task));
    bool declined = false;
    // Polls b until the decline succeeds or 30 seconds have passed.
    for (const QDeadlineTimer deadline(30000); !declined && !deadline.hasExpired();) {
      const auto [status, pending] = nsRequest(m_nsB, m_portB, "GET", "/receive/pending", Json(), m_tokenB);
      if (status == 200 && pending.is_array()) {
        for (const Json& p : pending) {
          // Both daemons use the same session id for a transfer, so the id a returned finds the
          // request on b.
          if (p.value("sessionId", std::string()) == s.sessionId.toStdString()) {
            // Only a 200 answer counts as declined; after any other the next round tries again.
            declined = nsRequest(m_nsB, m_portB, "POST", "/receive/decline",
                                 Json{{"sessionId", s.sessionId.toStdString()}}, m_tokenB).first == 200;
          }
        }
      }
      // qWait keeps the event loop running, so a's event stream is still served between polls.
      if (!declined) QTest::qWait(50);
    }
    QVERIFY(declined);
    QTRY_VERIFY_WITH_TIMEOUT(entryOf(*m_store, s.sessionId) != nullptr, 30000);
    const RecentTransferResult e = *entryOf(*m_store, s.sessionId);
    QCOMPARE(e.state, SessionState::Failed);
    QVERIFY2(e.errorMessage.value_or(QString()).contains("declined by user"), qPrintable(e.errorMessage.value_or("")));
    QVERIFY(e.canRetry());
    QCOMPARE(e.taskId.value(), task);
    QCOMPARE(e.retryTargetAddress.value(), target());
    // Items come back in the order they were sent, the note first and the folder second.
    const QList<SendItem> items = await(resolveRetryItemsAsync(e));
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(1).path, src + "/dir");
    // Its device is not listed as a placeholder: the daemon lists it.
    for (const Device& d : m_store->liveDevices()) QVERIFY(d.status != QLatin1String("disconnected"));
    nsRequest(m_nsB, m_portB, "POST", "/config/receive-confirm", Json{{"enabled", false}}, m_tokenB);
  }

  // The stream goes first, so it feeds no more events to stores being disposed of. The pointers
  // are null when initTestCase skipped.
  void cleanupTestCase() {
    if (m_stream) m_stream->dispose();
    if (m_store) m_store->dispose();
    if (m_historyStore) m_historyStore->dispose();
  }
};

// Runs with an event loop but no GUI, so no display is needed.
QTEST_GUILESS_MAIN(LiveContract)
#include "live_contract.moc"
