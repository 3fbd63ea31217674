// The shared name and path rules.
#include <QtTest>

#include "testsupport/test_main.h"
#include "utils/paths.h"

using namespace drovel::app;

// Stem and extension are checked together, since both cut at the same dot.
class PathsTest : public QObject {
  Q_OBJECT
 private slots:
  void stems_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("ext");
    QTest::newRow("plain") << "IMG_1.HEIC" << "IMG_1" << ".heic";
    QTest::newRow("two dots") << "a.tar.gz" << "a.tar" << ".gz";
    QTest::newRow("leading dot only") << ".bashrc" << ".bashrc" << "";
    // The first dot is part of the name, but the later one still starts an extension.
    QTest::newRow("hidden with ext") << ".x.jpg" << ".x" << ".jpg";
    QTest::newRow("no dot") << "README" << "README" << "";
    // The extension keeps its dot even with nothing behind it, so stem and extension still add up
    // to the name.
    QTest::newRow("trailing dot") << "a." << "a" << ".";
  }

  void stems() {
    QFETCH(QString, name);
    QFETCH(QString, stem);
    QFETCH(QString, ext);
    QCOMPARE(paths::stem(name), stem);
    QCOMPARE(paths::extension(name), ext);
  }

  // No style is passed, so a build checks only the rules of its own platform.
  void native() {
#ifdef Q_OS_WIN
    QCOMPARE(paths::join("C:\\Users\\a", "b.txt"), QStringLiteral("C:\\Users\\a\\b.txt"));
    QCOMPARE(paths::join("C:\\", "b.txt"), QStringLiteral("C:\\b.txt"));
    QCOMPARE(paths::normalizedKey(" C:\\Users\\a\\ "), QStringLiteral("C:/Users/a"));
    QCOMPARE(paths::baseName("C:\\Users\\a/b.txt"), QStringLiteral("b.txt"));
#else
    QCOMPARE(paths::join("/home/a", "b.txt"), QStringLiteral("/home/a/b.txt"));
    QCOMPARE(paths::join("/", "b.txt"), QStringLiteral("/b.txt"));
    QCOMPARE(paths::join("", "b.txt"), QStringLiteral("b.txt"));
    // Blanks are trimmed before the trailing separator, or the "/" would not be last.
    QCOMPARE(paths::normalizedKey(" /home/a/ "), QStringLiteral("/home/a"));
    // The root must not shrink to an empty key.
    QCOMPARE(paths::normalizedKey("/"), QStringLiteral("/"));
    // A backslash is an ordinary character of a Linux name.
    QCOMPARE(paths::normalizedKey("/home/a\\b"), QStringLiteral("/home/a\\b"));
    QCOMPARE(paths::baseName("/home/a\\b.txt"), QStringLiteral("a\\b.txt"));
    // The empty first component stands for the text before the leading "/".
    QCOMPARE(paths::components("/x/y"), (QStringList{"", "x", "y"}));
#endif
  }

  void kinds() {
    QVERIFY(paths::isLiveBundleName("Trip.LIVE"));
    // Only the end of the name counts.
    QVERIFY(!paths::isLiveBundleName("Trip.live.zip"));
    QVERIFY(paths::isArchivePath("/d/A.TAR.GZ"));
    QVERIFY(paths::isArchivePath("/d/a.7z"));
    QVERIFY(!paths::isArchivePath("/d/a.gz"));
    // A matching word without its dot is not a suffix.
    QVERIFY(!paths::isArchivePath("/d/zip"));
  }
};

DROVEL_TEST_GUILESS_MAIN(PathsTest)
#include "paths_test.moc"
