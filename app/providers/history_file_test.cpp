// The history file: its stored form on disk, coalesced writes and loads
// that read the newest list.
#include <QtTest>
#include <qcoro/qcorotask.h>

#include "testsupport/test_main.h"
#include "providers/history_file.h"
#include "providers/preference_store.h"
#include "testsupport/live_fixtures.h"

using namespace drovel::app;
using namespace drovel::app::fixtures;

namespace {

RecentResults entries(int n, const QString& prefix = QStringLiteral("s")) {
  RecentResults out;
  for (int i = 0; i < n; ++i) {
    RecentTransferResult r = entry(prefix + QString::number(i), "receive", "completed");
    // Commas, quotes, semicolons, backslashes and equals signs have a meaning of their own in an
    // INI file, so this name exercises the escaping both ways.
    r.deviceName = QStringLiteral("Beta, \"the\" phone; ü 设备 \\ =x");
    r.errorMessage = QStringLiteral("line\nbreak");
    out.append(r);
  }
  return out;
}

}  // namespace

class HistoryFileTest : public QObject {
  Q_OBJECT

 private:
  // One folder serves all tests, so each test needs its own file name; otherwise it could load
  // entries another one stored.
  QTemporaryDir m_tmp;
  QString file(const char* name) { return m_tmp.filePath(QString::fromLatin1(name)); }

 private slots:
  void defaultPathBesideTheSettings() {
    QCOMPARE(QFileInfo(HistoryFile::defaultPath()).dir(), QFileInfo(PreferenceStore::defaultPath()).dir());
    QCOMPARE(QFileInfo(HistoryFile::defaultPath()).fileName(), QStringLiteral("history.ini"));
  }

  void roundTripOfZeroOneAndMany() {
    // The counts go down on the same file, so every later save must replace a longer list: after 3
    // entries, a save of 1 must leave 1. A count of 1 also covers the list that reads back as
    // plain text.
    for (int n : {3, 1, 0}) {
      const QString path = file("rt.ini");
      HistoryFile store(path);
      store.save(entries(n));
      store.flush();
      const auto texts = HistoryFile::readTexts(path);
      QVERIFY(texts);
      QCOMPARE(texts->size(), n);
      const auto loaded = QCoro::waitFor(store.load(m_tmp.path(), at()));
      QVERIFY(loaded);
      QCOMPARE(loaded->size(), n);
      if (n) {
        // These texts don't depend on the index, so the first of one entry serves as the expected
        // value for every count.
        QCOMPARE(loaded->first().deviceName, entries(1).first().deviceName);
        QCOMPARE(loaded->first().errorMessage, entries(1).first().errorMessage);
        QVERIFY(loaded->first().displaced);
      }
    }
  }

  void oneWritePerTurnWithTheNewestList() {
    const QString path = file("turn.ini");
    HistoryFile store(path);
    store.save(entries(1, "a"));
    store.save(entries(2, "b"));
    store.save(entries(3, "c"));
    // No event has been processed yet, so the queued handOver can't have run and the count is
    // certain to be 0.
    QCOMPARE(store.writeCount(), 0u);  // nothing before the turn ends
    // This runs the queued handOver, which starts the write; flush then finds nothing to hand over
    // and only waits for the worker.
    QCoreApplication::processEvents();
    store.flush();
    QCOMPARE(store.writeCount(), 1u);
    const auto texts = HistoryFile::readTexts(path);
    QCOMPARE(texts->size(), 3);
    QVERIFY(texts->first().contains("\"c0\""));
  }

  void loadReadsWhatWasJustSaved() {
    const QString path = file("newest.ini");
    HistoryFile store(path);
    store.save(entries(2, "x"));  // still in this turn
    // load hands over the list itself; the handOver that save queued finds nothing left when it
    // runs.
    const auto loaded = QCoro::waitFor(store.load(m_tmp.path(), at()));
    QCOMPARE(loaded->size(), 2);
    QCOMPARE(loaded->first().sessionId, QStringLiteral("x0"));
  }

  void brokenEntriesAreSkipped() {
    const QString path = file("broken.ini");
    const QString good = encodeStoredEntry(entry("ok", "send", "failed"));
    // "{bad" is not JSON, while "[]" and "42" are valid JSON but not objects; only the entry "ok"
    // may come back.
    QVERIFY(HistoryFile::writeTexts(path, {"{bad", good, "[]", "", "42"}));
    HistoryFile store(path);
    const auto loaded = QCoro::waitFor(store.load(m_tmp.path(), at()));
    QCOMPARE(loaded->size(), 1);
    QCOMPARE(loaded->first().sessionId, QStringLiteral("ok"));
    QCOMPARE(loaded->first().direction, Direction::Send);
  }

  void unreadableStoreLoadsNothing() {
    const QString path = file("adir.ini");
    // A folder in place of the file fails the isFile check in readTexts, without relying on file
    // permissions.
    QDir().mkpath(path);
    HistoryFile store(path);
    QVERIFY(!QCoro::waitFor(store.load(m_tmp.path(), at())));
  }

  void loadRepairsAgainstTheDisk() {
    const QString path = file("repair.ini");
    const QString dl = m_tmp.filePath("dl");
    QDir().mkpath(dl);
    QFile f(dl + "/here.txt");
    // An empty file will do, since the repair asks whether a path exists and not what it contains.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    RecentTransferResult r = entry("s", "receive", "completed");
    // Only the first of the two paths exists, so the repair must keep it and drop the other.
    r.rootPaths = {dl + "/here.txt", dl + "/gone.txt"};
    QVERIFY(HistoryFile::writeTexts(path, {encodeStoredEntry(r)}));
    HistoryFile store(path);
    const auto loaded = QCoro::waitFor(store.load(dl, at()));
    QCOMPARE(loaded->first().rootPaths, QStringList{dl + "/here.txt"});
  }
};

DROVEL_TEST_GUILESS_MAIN(HistoryFileTest)
#include "history_file_test.moc"
