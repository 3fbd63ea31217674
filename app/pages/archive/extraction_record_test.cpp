// The record of extractions: the order its 200-key bound evicts in, and
// what it reads and keeps when the stored text is not a record.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "pages/archive/extraction_record.h"
#include "providers/preference_store.h"
#include "testsupport/test_main.h"
#include "utils/json.h"

using namespace drovel::app;
namespace record = drovel::app::extraction_record;

namespace {
QStringList keysOf(const QString& text) {
  QStringList keys;
  const Json record = parseJson(text.toUtf8());
  for (auto it = record.begin(); it != record.end(); ++it) keys << fromStd(it.key());
  return keys;
}
}  // namespace

class ExtractionRecordTest : public QObject {
  Q_OBJECT

 private slots:
  // Keys written in an order that is not their sorted one: the first
  // written goes first, and writing a key again keeps its place.
  void evictsTheFirstWritten() {
    std::optional<QString> stored;
    QStringList written;
    for (int i = 0; i < record::kMaxArchives; ++i) {
      const QString key = QStringLiteral("/dl/%1.zip").arg(QChar(u'z' - i % 26)) + QString::number(i);
      written << key;
      stored = record::withExtraction(stored, key, QStringLiteral("/dl/out%1").arg(i));
      QVERIFY(stored);
    }
    QCOMPARE(keysOf(*stored), written);
    // Again for the first one: it stays first, with its new folder.
    stored = record::withExtraction(stored, written.first(), QStringLiteral("/dl/again"));
    QCOMPARE(keysOf(*stored), written);
    QCOMPARE(record::recordedFolder(stored, written.first()), QStringLiteral("/dl/again"));
    // A 201st removes the one written first, whatever its sort order.
    stored = record::withExtraction(stored, QStringLiteral("/dl/0-new.zip"), QStringLiteral("/dl/new"));
    QStringList expected = written.mid(1);
    expected << QStringLiteral("/dl/0-new.zip");
    QCOMPARE(keysOf(*stored), expected);
    QCOMPARE(record::recordedFolder(stored, written.first()), std::nullopt);
  }

  void storedTextThatIsNoRecord_data() {
    QTest::addColumn<QString>("stored");
    QTest::newRow("not JSON") << "{nope";
    QTest::newRow("a list") << R"(["/dl/a.zip"])";
    QTest::newRow("a folder that is not text") << R"({"/dl/a.zip": 3})";
  }
  // Reads as nothing recorded and is not replaced.
  void storedTextThatIsNoRecord() {
    QFETCH(QString, stored);
    QCOMPARE(record::recordedFolder(stored, QStringLiteral("/dl/a.zip")), std::nullopt);
    QCOMPARE(record::withExtraction(stored, QStringLiteral("/dl/a.zip"), QStringLiteral("/dl/a")), std::nullopt);
  }

  // Through the preference store: a recorded folder counts only while it
  // exists; an unreadable record stays as it was.
  void inThePreferenceStore() {
    QTemporaryDir dir;
    PreferenceStore store(dir.filePath(QStringLiteral("app.ini")));
    const QString out = dir.filePath(QStringLiteral("photos"));
    QVERIFY(QDir().mkpath(out));
    QCOMPARE(record::findExisting(store, QStringLiteral("/dl/photos.zip")), std::nullopt);
    record::save(store, QStringLiteral("/dl/photos.zip"), out);
    QCOMPARE(record::findExisting(store, QStringLiteral("/dl/photos.zip")), out);
    QVERIFY(QDir(out).removeRecursively());
    QCOMPARE(record::findExisting(store, QStringLiteral("/dl/photos.zip")), std::nullopt);

    store.setText(record::kKey, QStringLiteral("[1]"));
    record::save(store, QStringLiteral("/dl/b.zip"), out);
    QCOMPARE(store.text(record::kKey), QStringLiteral("[1]"));
  }
};

DROVEL_TEST_GUILESS_MAIN(ExtractionRecordTest)
#include "extraction_record_test.moc"
