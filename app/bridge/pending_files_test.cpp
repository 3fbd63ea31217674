// The grouping of an incoming transfer's entries for its confirmation.
#include <QtTest>

#include "bridge/pending_files.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

// One text per group, so a failed row shows its whole result: two files of 3 and 4 bytes in folder
// a give "G:a|a|7|2", that is kind and name, relative path, summed size, count.
QString render(const QList<PendingGroup>& groups) {
  QStringList out;
  for (const PendingGroup& g : groups)
    out << QStringLiteral("%1%2|%3|%4|%5").arg(g.isGroup ? "G:" : "F:", g.name, g.relativePath).arg(g.size).arg(g.count);
  return out.join(u' ');
}

}  // namespace

class PendingFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void groups_data() {
    QTest::addColumn<QByteArray>("files");
    QTest::addColumn<QString>("groups");
    // The second path uses a backslash (doubled for JSON) and still lands in folder a, so the
    // group sums 3 + 4 = 7 over 2 files.
    QTest::newRow("folder, then a file at the top")
        << QByteArray(R"([{"name":"x.jpg","relativePath":"a/x.jpg","size":3},
                          {"name":"y.jpg","relativePath":"a\\y.jpg","size":4},
                          {"name":"z.txt","relativePath":"z.txt","size":5}])")
        << "G:a|a|7|2 F:z.txt|z.txt|5|1";
    QTest::newRow("directories add nothing")
        << QByteArray(R"([{"kind":"Directory","relativePath":"a"},{"name":"x","relativePath":"a/x","size":1}])")
        << "G:a|a|1|1";
    // Nothing stands before the first slash, so there is no folder to group by, and the path keeps
    // its slash.
    QTest::newRow("leading slash is a single file")
        << QByteArray(R"([{"name":"x","relativePath":"/a/x","size":2}])") << "F:x|/a/x|2|1";
    QTest::newRow("missing keys") << QByteArray(R"([{}])") << "F:unknown||0|1";
    QTest::newRow("mistyped keys read as missing")
        << QByteArray(R"([{"name":7,"relativePath":[],"size":"9","kind":1}])") << "F:unknown||0|1";
    // Trimming comes before the folder is taken: otherwise the group would be named "  b".
    QTest::newRow("relative path trimmed") << QByteArray(R"([{"name":"n","relativePath":"  b/n  ","size":1}])")
                                           << "G:b|b|1|1";
    // Folder b stays first although its second file comes last; that file only raises the count to
    // 2.
    QTest::newRow("order of first appearance")
        << QByteArray(R"([{"name":"1","relativePath":"b/1"},{"name":"2","relativePath":"2"},
                          {"name":"3","relativePath":"a/3"},{"name":"4","relativePath":"b/4"}])")
        << "G:b|b|0|2 F:2|2|0|1 G:a|a|0|1";
    // The -5 adds nothing to the 3, yet its file is still counted.
    QTest::newRow("negative sizes count as 0")
        << QByteArray(R"([{"relativePath":"a/1","size":-5},{"relativePath":"a/2","size":3},{"name":"f","size":-1}])")
        << "G:a|a|3|2 F:f||0|1";
    // The first size already fills a qint64 and the third does not even fit one; the sum stays at
    // the maximum while the count reaches 3.
    QTest::newRow("sums saturate")
        << QByteArray(R"([{"relativePath":"a/1","size":9223372036854775807},{"relativePath":"a/2","size":9223372036854775807},
                          {"relativePath":"a/3","size":18446744073709551615}])")
        << "G:a|a|9223372036854775807|3";
    QTest::newRow("entries that are not objects") << QByteArray(R"([1,"x",null])") << "";
  }
  void groups() {
    QFETCH(QByteArray, files);
    QFETCH(QString, groups);
    // The row's text goes through the same JSON types the function takes, so mistyped values
    // arrive as a peer would send them.
    const Json list = parseJson(files);
    QList<Json> entries;
    for (const Json& e : list) entries << e;
    QCOMPARE(render(groupPendingFiles(entries)), groups);
  }
};

DROVEL_TEST_GUILESS_MAIN(PendingFilesTest)
#include "pending_files_test.moc"
