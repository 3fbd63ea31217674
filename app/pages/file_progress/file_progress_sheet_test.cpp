// The file list of one session: the row texts, order and taps as tables;
// the rows keyed by file path over a real LiveStateStore; the archive actions'
// extraction against tests/app/fake_daemon.py, with the sheets and the
// password prompt opened through a real Navigator in an offscreen window.
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtTest>

#include "testsupport/test_main.h"
#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "pages/file_progress/file_progress_sheet.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/fake_daemon_rig.h"
#include "testsupport/no_history.h"
#include "theme/app_theme.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Builds an entry of session "s1". A null finalPath leaves the optional unset, which is not the
// same as an empty path.
TransferProgress row(const char* type, const char* path, qint64 sent = 0, qint64 total = 0,
                     const char* finalPath = nullptr, const char* direction = "receive") {
  TransferProgress p;
  p.sessionId = QStringLiteral("s1");
  p.eventType = EventType::fromText(QString::fromLatin1(type));
  p.filePath = QString::fromUtf8(path);
  if (finalPath) p.finalPath = QString::fromUtf8(finalPath);
  p.sentBytes = sent;
  p.totalBytes = total;
  p.direction = Direction::fromText(QString::fromLatin1(direction));
  return p;
}

// One event line as the stream client reads it. The session id must match the one sheet() uses, or
// the rows stay empty.
QByteArray fileEvent(const char* type, const char* path, qint64 sent, qint64 total, const char* finalPath = nullptr) {
  Json ev{{"type", type}, {"sessionId", "s1"}, {"direction", "receive"}, {"filePath", path},
          {"sentBytes", sent}, {"totalBytes", total}};
  if (finalPath) ev["finalPath"] = finalPath;
  return "data: " + dumpJson(Json{{"type", "transfer_event"}, {"event", ev}});
}

}  // namespace

// All tests share one rig, stream and live store, and events fed by one test stay in the store for
// the next. Only rowsFollowTheSession feeds any, and it needs session "s1" to be empty when it
// starts.
class FileProgressSheetTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonRig> m_rig;
  NoHistory m_history;
  std::unique_ptr<EventStreamClient> m_stream;
  std::unique_ptr<LiveStateStore> m_store;
  std::unique_ptr<TransferHistoryStore> m_historyStore;

  void control(const Json& routes) { m_rig->control(routes); }
  // Compares the whole path, so polls of "/fs/extract/status" don't count as starts of
  // "/fs/extract". The extraction tests compare absolute numbers and so rely on a request log that
  // starts empty for each data row.
  int asked(const char* path) {
    int n = 0;
    for (const Json& r : m_rig->fake->requests()) n += r["path"] == path;
    return n;
  }
  // With no language controller the texts are taken once, at construction. The sheet refers to the
  // store and the bridge, so it must be destroyed before them; each test holds it in a local.
  std::unique_ptr<FileProgressSheetViewModel> sheet() {
    return std::make_unique<FileProgressSheetViewModel>(
        FileProgressSheetViewModel::Deps{*m_store, *m_rig->bridge, m_rig->navigator(), nullptr}, QStringLiteral("Beta"),
        QStringLiteral("s1"));
  }
  // Answers the open dialog or sheet on top.
  void answerTop(const QVariant& answer) {
    // The flow opens its popups asynchronously, so the top one has to be waited for before it can
    // be answered.
    QTRY_VERIFY(m_rig->navigator()->topPopup() != nullptr);
    m_rig->navigator()->topPopup()->close(answer);
  }
  NoteQueue& notes() { return m_rig->notes(); }

 private slots:
  // Built in order of dependence: the rig supplies clock, port and bridge, the live store reads
  // the stream, and the history store reads the live store.
  void initTestCase() {
    m_rig = std::make_unique<FakeDaemonRig>();
    QVERIFY(m_rig->start());
    const int port = m_rig->fake->port();
    m_stream = std::make_unique<EventStreamClient>(
        EventStreamClient::Deps{m_rig->clock, m_rig->http, [port] { return port; }});
    m_store = std::make_unique<LiveStateStore>(LiveStateStore::Deps{m_rig->clock, *m_stream});
    m_historyStore = std::make_unique<TransferHistoryStore>(
        TransferHistoryStore::Deps{m_rig->clock, *m_store, m_history, *m_rig->settings, *m_rig->bridge});
  }

  // Closes whatever a test left open, from the top down, and waits for each popup so that the next
  // round doesn't meet the same one again. The QPointer covers a handle that is deleted while it
  // closes. Notes are cleared too, since later tests check that none is showing.
  void cleanup() {
    while (NavHandle* h = m_rig->navigator()->topPopup()) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    notes().clear();
  }

  // The reverse of initTestCase: each object holds references to the ones made before it.
  void cleanupTestCase() {
    m_historyStore.reset();
    m_store.reset();
    m_stream.reset();
    m_rig.reset();
  }

  // Which completed rows react to a tap: a received archive with a final
  // path, by its lower-cased suffix.
  void tap_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("finalPath");
    QTest::addColumn<bool>("tappable");
    QTest::newRow("zip") << "file_completed" << "/dl/a.zip" << true;
    QTest::newRow("upper-case tar.gz") << "file_completed" << "/dl/A.TAR.GZ" << true;
    QTest::newRow("7z") << "file_completed" << "/dl/a.7z" << true;
    QTest::newRow("tgz") << "file_completed" << "/dl/a.tgz" << true;
    // The suffix has to name an archive: "tar.gz" and "tgz" do, while "gz" alone does not.
    QTest::newRow("bare gz") << "file_completed" << "/dl/a.gz" << false;
    QTest::newRow("no final path") << "file_completed" << "" << false;
    QTest::newRow("not an archive") << "file_completed" << "/dl/a.txt" << false;
    QTest::newRow("still running") << "file_progress" << "/dl/a.zip" << false;
    QTest::newRow("failed") << "file_failed" << "/dl/a.zip" << false;
  }
  void tap() {
    QFETCH(QString, type);
    QFETCH(QString, finalPath);
    // The source path is an archive name in every data row, so the "not an archive" row shows that
    // only the final path decides. The type is set afterwards because row() takes a C string and
    // the column holds a QString.
    TransferProgress p = row("", "dir\\a.zip", 10, 10);
    p.eventType = EventType::fromText(type);
    if (!finalPath.isEmpty()) p.finalPath = finalPath;
    const FileRowView v = fileRowView(p, FileSheetTexts::current());
    QTEST(v.tappable, "tappable");
    QCOMPARE(v.name, QStringLiteral("a.zip"));  // backslashes count as separators
    QCOMPARE(v.finalPath, v.tappable ? finalPath : QString());
  }

  // Status, subtitle and order: running files first, then the others, each
  // group in the order it came.
  void textsAndOrder() {
    const FileSheetTexts t = FileSheetTexts::current();
    // 1500 of 3000 bytes at 2,000,000 bytes per second gives the subtitle "1.5 KB / 3.0 KB • 2.0
    // MB/s" checked below.
    TransferProgress running = row("file_progress", "/a/run.bin", 1500, 3000);
    running.speedBytesPerSec = 2'000'000;
    const QList<TransferProgress> list{row("file_completed", "/a/done.zip", 10, 10, "/dl/done.zip"),
                                       running, row("file_failed", "/a/bad.bin", 0, 0),
                                       row("file_progress", "/a/send.bin", 0, 10, nullptr, "send")};
    QList<TransferProgress> rows = fileSheetRows(list);
    QStringList order;
    for (const TransferProgress& r : rows) order << fileBasename(r.filePath);
    QCOMPARE(order, (QStringList{"run.bin", "send.bin", "done.zip", "bad.bin"}));

    FileRowView v = fileRowView(rows.at(0), t);
    QCOMPARE(v.statusLabel, QStringLiteral("Receiving"));
    QCOMPARE(v.subtitle, QStringLiteral("1.5 KB / 3.0 KB • 2.0 MB/s"));
    QCOMPARE(fileRowView(rows.at(1), t).statusLabel, QStringLiteral("Transferring"));
    v = fileRowView(rows.at(2), t);
    QCOMPARE(v.statusLabel, QStringLiteral("Completed"));
    QCOMPARE(v.statusGlyph, QStringLiteral("check_circle"));
    TransferProgress failed = rows.at(3);
    failed.message = QStringLiteral("disk full");
    v = fileRowView(failed, t);
    QCOMPARE(v.statusLabel, QStringLiteral("Transfer Failed"));
    QCOMPARE(v.subtitle, QStringLiteral("disk full"));  // no size: the message
  }

  // The rows follow the session's list in the live state, keyed by file
  // path: a row that changes is announced, not replaced.
  void rowsFollowTheSession() {
    auto vm = sheet();
    QCOMPARE(vm->rows()->count(), 0);
    QCOMPARE(vm->countText(), QStringLiteral("0 files"));
    m_stream->handleLine(fileEvent("file_progress", "a.bin", 10, 100));
    // The store's throttle runs on the rig's clock, so moving that on by kThrottle delivers the
    // event without a real wait.
    m_rig->clock.advance(LiveStateStore::kThrottle);
    QCOMPARE(vm->countText(), QStringLiteral("1 file"));
    m_stream->handleLine(fileEvent("file_progress", "b.zip", 10, 100));
    m_rig->clock.advance(LiveStateStore::kThrottle);
    QCOMPARE(vm->rows()->count(), 2);
    QCOMPARE(vm->countText(), QStringLiteral("2 files"));
    // The spies start after both rows exist, so they see only what the completion event does.
    QSignalSpy inserted(vm->rows(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(vm->rows(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(vm->rows(), &QAbstractItemModel::dataChanged);
    m_stream->handleLine(fileEvent("file_completed", "b.zip", 100, 100, "/dl/b.zip"));
    m_rig->clock.advance(LiveStateStore::kThrottle);
    // "b.zip" keeps its key and its place: "a.bin" still runs and stays first, so the completion
    // is a data change only.
    QCOMPARE(inserted.count() + removed.count(), 0);
    QVERIFY(changed.count() >= 1);
    QCOMPARE(vm->rows()->keyAt(1), QStringLiteral("b.zip"));  // done: after the running one
    QVERIFY(vm->rows()->valueOf("b.zip").value<FileRowView>().tappable);
  }

  void extract_data() {
    QTest::addColumn<QString>("routes");  // JSON of the fake's routes
    QTest::addColumn<QString>("password");  // the prompt's answer; "-" = no prompt expected
    QTest::addColumn<int>("starts");
    QTest::addColumn<QString>("note");  // "" = none
    // Filled into the routes as %1. The row with status 500 leaves it out, because there the start
    // itself fails. A JSON list under a route gives its answers one after another.
    const char* start = R"("POST /fs/extract": {"body": {"jobId": "j1"}})";
    QTest::newRow("done") << QString(R"({%1, "POST /fs/extract/status": [{"body": {"state": "running"}},
                                       {"body": {"state": "done", "count": 3, "outDir": "/dl/a"}}]})").arg(start)
                          << "-" << 1 << "Extracted 3 files";
    QTest::newRow("cancelled is silent")
        << QString(R"({%1, "POST /fs/extract/status": {"body": {"state": "cancelled"}}})").arg(start) << "-" << 1
        << "";
    QTest::newRow("an error is shown")
        << QString(R"({%1, "POST /fs/extract/status": {"body": {"state": "error", "error": "bad header"}}})")
               .arg(start)
        << "-" << 1 << "Extract failed: bad header";
    QTest::newRow("start answered 500") << R"({"POST /fs/extract": {"status": 500, "raw": "boom"}})" << "-" << 1
                                        << "Extract failed: BridgeException: POST /fs/extract failed: 500\nboom";
    // An empty answer ends the flow: no second start and no note.
    QTest::newRow("password, empty answer")
        << QString(R"({%1, "POST /fs/extract/status": {"body": {"state": "password_required"}}})").arg(start) << ""
        << 1 << "";
    // The password goes out with a second start, hence two. The status list spans both: the first
    // poll reads "password_required", the one after the second start reads "done".
    QTest::newRow("password, then done")
        << QString(R"({%1, "POST /fs/extract/status": [{"body": {"state": "password_required"}},
                     {"body": {"state": "done", "count": 2}}]})").arg(start)
        << "s3cret" << 2 << "Extracted 2 files";
    QTest::newRow("one file") << QString(R"({%1, "POST /fs/extract/status": {"body": {"state": "done", "count": 1}}})").arg(start)
                              << "-" << 1 << "Extracted 1 file";
  }
  void extract() {
    QFETCH(QString, routes);
    QFETCH(QString, password);
    QFETCH(int, starts);
    QFETCH(QString, note);
    control(parseJson(routes.toUtf8()));
    auto vm = sheet();
    auto done = vm->showArchiveActions(QStringLiteral("/dl/a.zip"));
    answerTop(QStringLiteral("extract"));
    if (password != QLatin1String("-")) {
      // Waits for the dialog by name, as the action sheet just answered may still be the top
      // popup.
      QTRY_VERIFY(m_rig->navigator()->topPopup() &&
                  m_rig->navigator()->topPopup()->item()->objectName() == QLatin1String("archivePasswordDialog"));
      answerTop(password);
    }
    QTRY_COMPARE_WITH_TIMEOUT(asked("/fs/extract"), starts, 30000);
    if (!note.isEmpty()) {
      QTRY_VERIFY_WITH_TIMEOUT(notes().showing(), 30000);
      QCOMPARE(notes().text(), note);
    } else {
      // Silence can't be waited for, so the test gives a wrong note a fixed time to appear.
      QTest::qWait(900);
      QVERIFY(!notes().showing());
    }
    // Checked again at the end, to catch a further start sent after the expected number was
    // reached.
    QCOMPARE(asked("/fs/extract"), starts);
    if (password == QLatin1String("s3cret")) {
      // Takes the body of the last start, the one after the prompt. The whole object is compared,
      // so an extra field would fail too.
      const Json last = parseJson(QByteArray::fromStdString([&] {
        std::string b;
        for (const Json& r : m_rig->fake->requests())
          if (r["path"] == "/fs/extract") b = r["body"].get<std::string>();
        return b;
      }()));
      QCOMPARE(last, (Json{{"path", "/dl/a.zip"}, {"password", "s3cret"}}));
    }
  }

  // A sheet closed while the extraction runs shows nothing when it ends.
  void closedMidPollShowsNothing() {
    // The half-second delay keeps the status answer pending while the sheet is destroyed.
    control({{"POST /fs/extract", Json{{"body", {{"jobId", "j1"}}}}},
             {"POST /fs/extract/status", Json{{"delay", 0.5}, {"body", {{"state", "done"}, {"count", 1}}}}}});
    auto vm = sheet();
    auto done = vm->showArchiveActions(QStringLiteral("/dl/a.zip"));
    answerTop(QStringLiteral("extract"));
    // Once the fake has logged the poll, the flow is known to be waiting for its answer.
    QTRY_COMPARE_WITH_TIMEOUT(asked("/fs/extract/status"), 1, 30000);
    vm.reset();
    // Longer than the delay, so the "done" answer has time to arrive with its owner already gone.
    QTest::qWait(1200);
    QVERIFY(!notes().showing());
  }
};

DROVEL_TEST_MAIN(FileProgressSheetTest)
#include "file_progress_sheet_test.moc"
