// The archive screens end to end: the application root the program entry
// builds (AppStores and DrovelApp, the real QML) in a real window on an
// Xvfb display, inside side a of a namespace pair made by run.py, with the
// real drovel-daemon started by the window. A second daemon ("Beta") runs
// in side b and sends the window's daemon archives made here with real
// tools: docs.zip (docs/, docs/a.txt, docs/img/b.png, and an entry whose
// name tries to leave its folder), secret.zip (zip -P), head.7z (7zz with
// encrypted headers) and big.zip (a gigabyte of zeros). The program then
// works the archive screens as a user does (the action sheet opened as the
// folder page's archive rows open it, extraction from a history card's
// actions): browsing
// level by level, opening entries through the private temporary folder
// (the daemon opens with a stand-in xdg-open that records its argument),
// the listing's password prompt, the whole extraction with a wrong then a
// right password, the reuse sheet, and Cancel. Screenshots in the light
// and the dark look go to $DROVEL_SCREENSHOT_DIR.
// This program is a test entry point only.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "navigation/navigator.h"
#include "pages/archive/archive_actions.h"
#include "pages/archive/archive_browser.h"
#include "pages/history/history_view_model.h"
#include "testsupport/quick_items.h"
#include "testsupport/window_e2e.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using drovel::app::testing::WindowE2E;

namespace {

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The archives, made with python3's zipfile, zip -P and 7zz.
const char* kMakeArchives = R"PY(
import os, sys, subprocess, zipfile
os.chdir(sys.argv[1])
with zipfile.ZipFile("docs.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/", b"")
    z.writestr("docs/a.txt", b"alpha text")
    z.writestr("docs/img/b.png", b"not really a png")
    z.writestr("../escape.txt", b"stays inside")
os.makedirs("src/sub", exist_ok=True)
open("src/e1.txt", "wb").write(b"secret one")
open("src/e2.txt", "wb").write(b"secret two" * 100)
open("src/sub/s.txt", "wb").write(b"7z sub")
def run(*a):
    subprocess.run(a, cwd="src", check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
run("zip", "-q", "-X", "-P", "secret", "../secret.zip", "e1.txt", "e2.txt")
run("7zz", "a", "-psecret", "-mhe=on", "../head.7z", "e1.txt", "sub")
zero = b"\0" * (64 << 20)
with zipfile.ZipFile("big.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(16):
        z.writestr("part%02d.bin" % i, zero)
)PY";

}  // namespace

class ArchiveE2E : public WindowE2E {
  Q_OBJECT

  std::optional<QCoro::Task<void>> m_flow;

  HistoryViewModel* vm() { return app().history(); }
  Navigator* nav() { return app().navigator(); }

  void pressNamed(const QString& name) {
    QVERIFY2(QTest::qWaitFor([&] { return shown(name); }, 30000), qPrintable(name + " not shown"));
    press(anywhere(name));
  }
  QString zipPath(const char* name) const { return QDir(downloadsA()).filePath(QString::fromUtf8(name)); }

  QQuickItem* card(const QString& name) {
    for (const RecentTransferResult& e : vm()->received()->entries())
      if (!e.topLevelNames.isEmpty() && e.topLevelNames.constFirst() == name)
        return item(QStringLiteral("historyCard_") + e.sessionId);
    return nullptr;
  }
  // The archive's action sheet, opened as the folder page's archive rows
  // open it.
  void openActions(const char* name) {
    QVERIFY(QTest::qWaitFor([&] { return nav()->openPopups() == 0; }, 30000));
    QTest::qWait(300);
    m_flow.emplace(showArchiveActions(app().archiveDeps(), zipPath(name), &app()));
    QVERIFY(QTest::qWaitFor([&] { return shown(QStringLiteral("archiveChoice_browse")); }, 30000));
  }
  // "Extract Archive" of the card's actions sheet.
  void extractFromCard(const QString& name) {
    QVERIFY(QTest::qWaitFor([&] { return nav()->openPopups() == 0; }, 30000));
    QTest::qWait(300);
    QVERIFY2(card(name), qPrintable(name));
    press(item(QStringLiteral("historyCardMore"), card(name)));
    pressNamed(QStringLiteral("historyAction_extract"));
  }

  void betaSends(const QString& path, int count) {
    const auto started = apiB("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipA + QStringLiteral(":53317"))},
                                   {"paths", {toStd(QDir(work()).filePath(path))}}});
    QVERIFY2(started.first == 200, started.second.dump().c_str());
    QVERIFY2(QTest::qWaitFor([&] { return vm()->received()->count() == count; }, 60000),
             qPrintable(path + " did not reach the history"));
  }

  ArchiveBrowserModel* browser() {
    QQuickItem* page = anywhere(QStringLiteral("archiveBrowserPage"));
    return page ? qobject_cast<ArchiveBrowserModel*>(page->property("model").value<QObject*>()) : nullptr;
  }
  // Types into a focused password field and presses its button.
  void answerPassword(const QString& field, const QString& button, const QString& password) {
    // A prompt that is closing may still show its own field.
    QVERIFY2(QTest::qWaitFor(
                 [&] { return shown(field) && anywhere(field)->property("text").toString().isEmpty(); }, 30000),
             qPrintable(field));
    press(anywhere(field));
    QTRY_VERIFY(anywhere(field)->hasActiveFocus());
    for (const QChar c : password) QTest::keyClick(window(), c.toLatin1());
    QTRY_COMPARE(anywhere(field)->property("text").toString(), password);
    pressNamed(button);
  }
  QString noteText() { return nav()->notes()->showing() ? nav()->notes()->text() : QString(); }

 private slots:
  void initTestCase() {
    installOpenStandIn();
    setUpWindow(QStringLiteral("archive"), [](SettingsNotifier& s) { s.setReceiveConfirm(false); });
  }

  void cleanup() { closePopupsAndPages(); }

  void cleanupTestCase() { tearDownWindow(); }

  void archivesArrive() {
    QTRY_VERIFY_WITH_TIMEOUT(portA() > 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(apiA("GET", QStringLiteral("/healthz")).first, 200, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(stores().stream().connected(), 30000);
    QVERIFY(QDir().mkpath(work()));
    QProcess make;
    make.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kMakeArchives), work()});
    QVERIFY(make.waitForFinished(120000));
    QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    startBeta(false);
    betaSends(QStringLiteral("docs.zip"), 1);
    betaSends(QStringLiteral("secret.zip"), 2);
    betaSends(QStringLiteral("head.7z"), 3);
    betaSends(QStringLiteral("big.zip"), 4);
    pressNamed(QStringLiteral("rail_transfers"));
    QTRY_VERIFY(shown(QStringLiteral("transfersPage")));
    QTRY_VERIFY_WITH_TIMEOUT(card(QStringLiteral("docs.zip")), 30000);
  }

  // docs.zip level by level: docs (2 files) at the top beside the entry
  // that tried to leave (shown under a folder named ".."); inside docs the
  // folder img (1 file) and a.txt; a.txt opened twice: both copies in the
  // page's own temporary folder, the second as __1__a.txt; the folder gone
  // once the page closes.
  void browseAndOpenEntries() {
    openActions("docs.zip");
    QCOMPARE(text(QStringLiteral("archiveChoiceLabel"), anywhere(QStringLiteral("archiveChoice_browse"))),
             L("Archive Contents", "压缩包内容"));
    screenshot(QStringLiteral("actions"));
    pressNamed(QStringLiteral("archiveChoice_browse"));
    QTRY_VERIFY(shown(QStringLiteral("archiveRow_docs")));
    QCOMPARE(text(QStringLiteral("archiveRow_docsSubtitle")), L("2 files", "2 个文件"));
    QVERIFY(shown(QStringLiteral("archiveRow_..")));
    QCOMPARE(text(QStringLiteral("topBarTitle"), anywhere(QStringLiteral("archiveBrowserPage"))),
             L("Archive Contents", "压缩包内容"));
    screenshot(QStringLiteral("browser-top"));
    pressNamed(QStringLiteral("archiveRow_docs"));
    QTRY_VERIFY(shown(QStringLiteral("archiveRow_a.txt")));
    QCOMPARE(text(QStringLiteral("archiveRow_imgSubtitle")), L("1 file", "1 个文件"));
    QCOMPARE(text(QStringLiteral("topBarTitle"), anywhere(QStringLiteral("archiveBrowserPage"))),
             QStringLiteral("docs"));
    screenshot(QStringLiteral("browser-docs"));

    ArchiveBrowserModel* b = browser();
    QVERIFY(b);
    pressNamed(QStringLiteral("archiveRow_a.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(!b->temporaryFolder().isEmpty() && !b->opening(), 30000);
    const QString tmp = b->temporaryFolder();
    QVERIFY2(QFileInfo(tmp).fileName().startsWith(QLatin1String(".drovel-archive-view-")), qPrintable(tmp));
    const QString first = tmp + QStringLiteral("/a.txt");
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(first), 30000);
    QCOMPARE(readFile(first), QByteArray("alpha text"));
    pressNamed(QStringLiteral("archiveRow_a.txt"));
    const QString second = tmp + QStringLiteral("/__1__a.txt");
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(second), 30000);
    QCOMPARE(readFile(second), QByteArray("alpha text"));
    QTRY_VERIFY(!b->opening());
    QCOMPARE(noteText(), QString());

    // The entry named "../escape.txt" opens inside the folder too.
    pressNamed(QStringLiteral("archiveBrowserBack"));
    pressNamed(QStringLiteral("archiveRow_.."));
    pressNamed(QStringLiteral("archiveRow_escape.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(tmp + QStringLiteral("/escape.txt")), 30000);
    QCOMPARE(readFile(tmp + QStringLiteral("/escape.txt")), QByteArray("stays inside"));
    QVERIFY(!QFileInfo::exists(QFileInfo(tmp).absolutePath() + QStringLiteral("/escape.txt")));

    pressNamed(QStringLiteral("archiveBrowserBack"));
    QTRY_VERIFY(shown(QStringLiteral("archiveRow_docs")));
    pressNamed(QStringLiteral("archiveBrowserBack"));
    QTRY_COMPARE(nav()->pageDepth(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(tmp), 30000);
  }

  // head.7z hides even its names: the listing asks for the password. The
  // daemon answers a wrong one with the reader's failure (not another
  // "password_required"), which the page shows; the right one lists.
  void browseWithPassword() {
    openActions("head.7z");
    pressNamed(QStringLiteral("archiveChoice_browse"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archivePasswordField")), 30000);
    screenshot(QStringLiteral("browser-password"));
    answerPassword(QStringLiteral("archivePasswordField"), QStringLiteral("archivePasswordExtract"),
                   QStringLiteral("nope"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveBrowserErrorText")), 30000);
    QVERIFY2(text(QStringLiteral("archiveBrowserErrorText")).startsWith(L("Extract failed: ", "解压失败: ")),
             qPrintable(text(QStringLiteral("archiveBrowserErrorText"))));
    screenshot(QStringLiteral("browser-error"));
    pressNamed(QStringLiteral("archiveBrowserBack"));
    QTRY_COMPARE(nav()->pageDepth(), 0);

    openActions("head.7z");
    pressNamed(QStringLiteral("archiveChoice_browse"));
    answerPassword(QStringLiteral("archivePasswordField"), QStringLiteral("archivePasswordExtract"),
                   QStringLiteral("secret"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveRow_sub")), 30000);
    QVERIFY(shown(QStringLiteral("archiveRow_e1.txt")));
    screenshot(QStringLiteral("browser-7z"));
  }

  // secret.zip from the card's actions: the password sheet, a wrong
  // password, the sheet again with its error line, the right one, then
  // "Extracted 2 files" with Open; the files are there. The next time the
  // reuse sheet opens that folder without a job.
  void extractWithPasswords() {
    extractFromCard(QStringLiteral("secret.zip"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("extractPasswordField")), 30000);
    QVERIFY(!shown(QStringLiteral("extractPasswordError")));
    QCOMPARE(text(QStringLiteral("extractPasswordTitle")), L("Password Required", "需要密码"));
    screenshot(QStringLiteral("extract-password"));
    answerPassword(QStringLiteral("extractPasswordField"), QStringLiteral("extractPasswordButton"),
                   QStringLiteral("wrong"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("extractPasswordError")), 30000);
    QCOMPARE(text(QStringLiteral("extractPasswordError")),
             L("Wrong password, please try again", "密码错误，请重试"));
    screenshot(QStringLiteral("extract-password-again"));
    answerPassword(QStringLiteral("extractPasswordField"), QStringLiteral("extractPasswordButton"),
                   QStringLiteral("secret"));
    QTRY_COMPARE_WITH_TIMEOUT(noteText(), L("Extracted 2 files", "已解压 2 个文件"), 60000);
    QCOMPARE(nav()->notes()->actionText(), L("Open", "打开"));
    // Taken now: the note's 4 s may be over once a loaded machine has drawn
    // both looks.
    const std::function<void()> open = nav()->notes()->action();
    QVERIFY(open);
    screenshot(QStringLiteral("extracted"));
    const QString out = zipPath("secret");
    QCOMPARE(readFile(out + QStringLiteral("/e1.txt")), QByteArray("secret one"));
    QCOMPARE(readFile(out + QStringLiteral("/e2.txt")).size(), 1000);
    open();
    QTRY_VERIFY_WITH_TIMEOUT(opened().contains(out), 30000);

    extractFromCard(QStringLiteral("secret.zip"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveChoice_openExtracted")), 30000);
    QCOMPARE(text(QStringLiteral("archiveChoiceLabel"), anywhere(QStringLiteral("archiveChoice_extractAgain"))),
             L("Extract again", "重新解压"));
    screenshot(QStringLiteral("reuse"));
    const int before = int(opened().size());
    pressNamed(QStringLiteral("archiveChoice_openExtracted"));
    QTRY_VERIFY_WITH_TIMEOUT(opened().size() == before + 1 && opened().constLast() == out, 30000);
  }

  // big.zip, once to its end; then "Extract All" from its browser and
  // Cancel: the dialog stays until the daemon reports the job cancelled,
  // then closes without a note, and the first extraction's files are as
  // they were.
  void cancelLeavesTheEarlierExtraction() {
    extractFromCard(QStringLiteral("big.zip"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("extractProgressCancel")) || !noteText().isEmpty(), 60000);
    screenshot(QStringLiteral("extracting"));
    QTRY_COMPARE_WITH_TIMEOUT(noteText(), L("Extracted 16 files", "已解压 16 个文件"), 120000);
    nav()->notes()->clear();
    const QString out = zipPath("big");
    QMap<QString, qint64> sizes;
    for (QDirIterator it(out, QDir::Files); it.hasNext();) {
      const QString p = it.next();
      sizes.insert(p, QFileInfo(p).size());
    }
    QCOMPARE(sizes.size(), 16);

    openActions("big.zip");
    pressNamed(QStringLiteral("archiveChoice_browse"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveRow_part00.bin")), 30000);
    pressNamed(QStringLiteral("archiveBrowserExtractAll"));
    QTRY_COMPARE(nav()->pageDepth(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("archiveChoice_extractAgain")), 30000);
    pressNamed(QStringLiteral("archiveChoice_extractAgain"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("extractProgressCancel")), 30000);
    QPointer<NavHandle> dialog = nav()->topPopup();
    auto* progress = qobject_cast<ExtractProgressModel*>(dialog->item()->property("model").value<QObject*>());
    QVERIFY(progress);
    // Pressed at once: the job must still be running.
    QMetaObject::invokeMethod(progress, "cancel");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog || !dialog->isOpen(), 60000);
    QTest::qWait(1000);
    QCOMPARE(noteText(), QString());
    QMap<QString, qint64> after;
    for (QDirIterator it(out, QDir::Files); it.hasNext();) {
      const QString p = it.next();
      after.insert(p, QFileInfo(p).size());
    }
    QCOMPARE(after, sizes);
  }
};

QTEST_MAIN(ArchiveE2E)
#include "archive_e2e.moc"
