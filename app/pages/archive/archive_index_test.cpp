// The listing's index: levels, counts and order as tables; the entries
// read from a listing answer; the file name an entry is opened under.
#include <QtTest>

#include "pages/archive/archive_index.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

// The size defaults to 1, but shown() leaves sizes out, so the level tables say nothing about
// them.
ArchiveEntry file(const char* name, qint64 size = 1) { return {QString::fromUtf8(name), size, false}; }
ArchiveEntry dir(const char* name) { return {QString::fromUtf8(name), 0, true}; }

// A level as "name(count)" for folders and "name=path" for files.
QStringList shown(const QList<ArchiveNode>& level) {
  // A file row shows both its component and its full entry name, so "abs.txt=/abs.txt" proves that
  // the display name was cleaned while the name the daemon needs was kept. A folder row shows its
  // count instead of its path.
  QStringList out;
  for (const ArchiveNode& n : level)
    out << (n.isDir ? QStringLiteral("%1/(%2)").arg(n.name).arg(n.count) : n.name + u'=' + n.path);
  return out;
}

}  // namespace

class ArchiveIndexTest : public QObject {
  Q_OBJECT

 private slots:
  void levels_data() {
    QTest::addColumn<QList<ArchiveEntry>>("entries");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("level");
    // There is no entry for "docs/img"; that folder exists only as a component of b.png's name. It
    // still gets a row and a level, but is not counted: docs holds a.txt and b.png, hence 2, not
    // 3.
    const QList<ArchiveEntry> docs{dir("docs"), file("docs/a.txt"), file("docs/img/b.png")};
    QTest::newRow("docs: top") << docs << "" << QStringList{"docs/(2)"};
    QTest::newRow("docs: inside") << docs << "docs" << QStringList{"img/(1)", "a.txt=docs/a.txt"};
    QTest::newRow("docs: deeper") << docs << "docs/img" << QStringList{"b.png=docs/img/b.png"};
    QTest::newRow("a folder the archive lacks") << docs << "nope" << QStringList{};
    // The three are a/b, a/b/c and a/b/c/d; a folder does not count itself.
    QTest::newRow("folders count folders below them")
        << QList<ArchiveEntry>{dir("a"), dir("a/b"), dir("a/b/c"), file("a/b/c/d")} << ""
        << QStringList{"a/(3)"};
    QTest::newRow("an empty folder")
        << QList<ArchiveEntry>{dir("empty"), file("x")} << "" << QStringList{"empty/(0)", "x=x"};
    // Folders compare as a, c, z. A case-sensitive sort would put Z first. Z and a come only from
    // the names of files, c from an entry of its own, and all three sort together.
    QTest::newRow("folders first, each sorted by lower-case name")
        << QList<ArchiveEntry>{file("b.txt"), file("A.txt"), file("Z/1"), dir("c"), file("a/2")} << ""
        << QStringList{"a/(1)", "c/(0)", "Z/(1)", "A.txt=A.txt", "b.txt=b.txt"};
    // A leading or doubled "/" makes no nameless folder; the file keeps
    // its own name for the daemon.
    QTest::newRow("empty components dropped")
        << QList<ArchiveEntry>{file("/abs.txt"), file("x//y.txt")} << ""
        << QStringList{"x/(1)", "abs.txt=/abs.txt"};
    QTest::newRow("empty components inside") << QList<ArchiveEntry>{file("x//y.txt")} << "x"
                                             << QStringList{"y.txt=x//y.txt"};
  }
  void levels() {
    QFETCH(QList<ArchiveEntry>, entries);
    QFETCH(QString, prefix);
    // level() returns a reference into the index, which only the temporary shared pointer keeps
    // alive. shown() copies the rows into strings within the same expression, so nothing dangles.
    QTEST(shown(ArchiveIndex::build(entries)->level(prefix)), "level");
  }

  // Names trimmed, backslashes as "/", trailing "/" dropped; odd elements
  // skipped; size only when an integer, isDir only when true.
  void entriesOfAListing() {
    // In the first name a space follows the last backslash, so trimming has to come before the
    // trailing separator is dropped; the other order would leave "docs/sub/".
    const Json listing{{"entries",
                        {{{"name", " docs\\sub\\ "}, {"isDir", true}, {"size", 0}},
                         {{"name", "a.txt"}, {"size", 12}},
                         {{"name", "b.txt"}, {"size", 1.5}, {"isDir", "yes"}},
                         {{"name", "   "}},
                         {{"size", 3}},
                         "text",
                         nullptr,
                         {{"name", "c///"}, {"isDir", false}, {"size", 7}}}}};
    const QList<ArchiveEntry> expected{{"docs/sub", 0, true}, {"a.txt", 12, false}, {"b.txt", 0, false},
                                       {"c", 7, false}};
    QCOMPARE(archiveEntries(listing), expected);
    QCOMPARE(archiveEntries(parseJson(R"({"entries": null})")), QList<ArchiveEntry>{});
    QCOMPARE(archiveEntries(parseJson(R"({"error": "x"})")), QList<ArchiveEntry>{});
  }

  void safeFileNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    // These names go straight to safeEntryFileName, without the backslash conversion that
    // archiveEntries does. That is why "a\\..\\b" counts as one component and becomes "entry" as a
    // whole.
    QTest::newRow("plain") << "a.txt" << "a.txt";
    QTest::newRow("last component only") << "docs/../../etc/passwd" << "passwd";
    QTest::newRow("empty") << "" << "entry";
    QTest::newRow("dot") << "." << "entry";
    QTest::newRow("dot dot") << "docs/.." << "entry";
    QTest::newRow("backslash") << "a\\..\\b" << "entry";
    QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(u'\0') + QStringLiteral(".txt")) << "entry";
    // 300 + 4 bytes is over the limit, so the stem is cut to 255 - 4 = 251.
    QTest::newRow("long ASCII keeps the extension") << QString(300, u'x') + ".pdf" << QString(251, u'x') + ".pdf";
    // 3-byte characters: 83 fit before the 4-byte extension (249 + 4 <= 255).
    QTest::newRow("long CJK cut whole") << QString(100, QChar(0x4E2D)) + ".txt" << QString(83, QChar(0x4E2D)) + ".txt";
    QTest::newRow("long without extension") << QString(400, u'y') << QString(255, u'y');
  }
  void safeFileNames() {
    QFETCH(QString, name);
    QFETCH(QString, safe);
    const QString got = safeEntryFileName(name);
    QCOMPARE(got, safe);
    // The limit is in UTF-8 bytes, not in QString units: the cut CJK name has 87 units but 253
    // bytes.
    QVERIFY(got.toUtf8().size() <= 255);
  }
};

DROVEL_TEST_GUILESS_MAIN(ArchiveIndexTest)
#include "archive_index_test.moc"
