// The archive browser over the real bridge and tests/app/fake_daemon.py,
// opened through the action sheet as the app opens it, its model watched
// by QAbstractItemModelTester: levels, the listing's password prompt and
// failure, opening entries through the page's temporary folder, and that
// folder's removal when the page closes.
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "pages/archive/archive_actions.h"
#include "pages/archive/archive_browser.h"
#include "testsupport/archive_rig.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

// docs/img has no entry of its own and exists only through b.png, so the index has to derive that
// folder.
const Json kDocs{{"body",
                  {{"entries", Json::array({{{"name", "docs/"}, {"size", 0}, {"isDir", true}},
                                            {{"name", "docs/a.txt"}, {"size", 2048}, {"isDir", false}},
                                            {{"name", "docs/img/b.png"}, {"size", 5}, {"isDir", false}}})}}}};

Json passwordRequired() { return Json{{"body", {{"error", "password_required"}}}}; }

// Reads through the model's roles as a view would, giving one "name|subtitle" string per row.
QStringList rows(const ArchiveBrowserModel& m) {
  QStringList out;
  for (int i = 0; i < m.rowCount(); ++i) {
    const QModelIndex ix = m.index(i);
    out << ix.data(ArchiveBrowserModel::NameRole).toString() + u'|' +
               ix.data(ArchiveBrowserModel::SubtitleRole).toString();
  }
  return out;
}

}  // namespace

class ArchiveBrowserTest : public QObject {
  Q_OBJECT

  ArchiveRig m;
  QObject m_owner;
  std::optional<QCoro::Task<void>> m_flow;

  // Opens the browser on `path` through the action sheet; its model.
  ArchiveBrowserModel* browse(const QString& path = QStringLiteral("/dl/a.zip")) {
    m_flow.emplace(showArchiveActions(m.deps(), path, &m_owner));
    NavHandle* sheet = m.popupNamed(QStringLiteral("archiveChoiceSheet"));
    if (!sheet) return nullptr;
    // This result is the sheet's choice that leads on to the browser page, which is then waited
    // for. A missing sheet or page gives null, which the tests check before going on.
    sheet->close(QStringLiteral("browse"));
    QObject* page = m.win->waitForPage();
    return page ? qobject_cast<ArchiveBrowserModel*>(page->property("model").value<QObject*>()) : nullptr;
  }
  NavHandle* passwordDialog() { return m.popupNamed(QStringLiteral("archivePasswordDialog")); }

 private slots:
  void initTestCase() { QVERIFY(m.start()); }
  // The flow's task is dropped only after the pages are gone, so one test's flow does not run on
  // into the next.
  void cleanup() {
    m.win->closeAll();
    QTRY_COMPARE(m.navigator()->pageDepth(), 0);
    m_flow.reset();
  }

  // docs/ (a folder), docs/a.txt, docs/img/b.png: one folder at the top
  // (2 files), inside it img (1 file) and a.txt; back goes up, then closes.
  void levels() {
    m.control({{"POST /fs/archive/list", kDocs}});
    ArchiveBrowserModel* b = browse();
    QVERIFY(b);
    // Attached before the wait for loading, so it also watches the resets that follow.
    QAbstractItemModelTester tester(b, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTRY_VERIFY(!b->loading());
    // Both a.txt and img/b.png lie below docs, which makes two; the entry for docs itself adds
    // nothing.
    QCOMPARE(rows(*b), QStringList{"docs|2 files"});
    QCOMPARE(b->title(), QStringLiteral("Archive Contents"));
    b->activate(0);
    // Folders come before files, so img precedes a.txt despite the alphabet. The size 2048 shows
    // as 2.0 KB.
    QCOMPARE(rows(*b), (QStringList{"img|1 file", "a.txt|2.0 KB"}));
    QCOMPARE(b->title(), QStringLiteral("docs"));
    b->activate(0);
    QCOMPARE(rows(*b), QStringList{"b.png|5 B"});
    // Two steps up, from docs/img to docs and then to the top, with the page still open; only the
    // third call closes it.
    b->back();
    b->back();
    QCOMPARE(rows(*b), QStringList{"docs|2 files"});
    QCOMPARE(m.navigator()->pageDepth(), 1);
    b->back();
    QTRY_COMPARE(m.navigator()->pageDepth(), 0);
    // Comparing the whole body also shows that no password field is sent when none was entered.
    QCOMPARE(m.bodies("/fs/archive/list").first(), (Json{{"path", "/dl/a.zip"}}));
  }

  // A wrong password asks again; the right one lists, and is sent again
  // with every entry opened.
  void listingPassword() {
    // Two refusals and then the listing, so exactly the third request succeeds.
    m.control({{"POST /fs/archive/list", Json::array({passwordRequired(), passwordRequired(), kDocs})},
              {"POST /fs/archive/extract-entry", Json{{"body", {{"ok", true}}}}},
              {"POST /fs/open", Json{{"body", {{"ok", true}}}}}});
    ArchiveBrowserModel* b = browse();
    QVERIFY(b);
    passwordDialog()->close(QStringLiteral("bad"));
    // Waiting for the second request makes sure the first answer was taken before the next prompt
    // is answered.
    QTRY_COMPARE(m.bodies("/fs/archive/list").size(), 2);
    passwordDialog()->close(QStringLiteral("good"));
    QTRY_COMPARE(rows(*b), QStringList{"docs|2 files"});
    const QList<Json> lists = m.bodies("/fs/archive/list");
    QCOMPARE(lists[1]["password"], "bad");
    QCOMPARE(lists[2]["password"], "good");
    b->activate(0);
    // Row 1 inside docs is a.txt, since the folder img takes row 0. No prompt is answered here:
    // the password kept from the listing goes out with the first request.
    auto opening = b->openEntry(1);
    QTRY_COMPARE(m.bodies("/fs/archive/extract-entry").size(), 1);
    QCOMPARE(m.bodies("/fs/archive/extract-entry").first()["password"], "good");
  }

  void listingPasswordCancelledClosesThePage() {
    m.control({{"POST /fs/archive/list", passwordRequired()}});
    QVERIFY(browse());
    // Closing without a value gives a variant that is not a string, which the model treats as
    // cancelled. It closes the page and sends no second request.
    passwordDialog()->close();
    QTRY_COMPARE(m.navigator()->pageDepth(), 0);
    QCOMPARE(m.bodies("/fs/archive/list").size(), 1);
  }

  // A failed request is stored as the error text and leaves the page open, unlike a cancelled
  // prompt.
  void listingFailureShows() {
    m.control({{"POST /fs/archive/list", Json{{"status", 400}, {"raw", "unsupported archive format"}}}});
    ArchiveBrowserModel* b = browse();
    QVERIFY(b);
    QTRY_VERIFY(!b->loading());
    QCOMPARE(b->errorText(),
             QStringLiteral("Extract failed: BridgeException: POST /fs/archive/list failed: 400\n"
                            "unsupported archive format"));
    // There are no rows, yet empty() must stay false, or the page would call an archive empty that
    // it could not read.
    QVERIFY(!b->empty());
    QCOMPARE(m.navigator()->pageDepth(), 1);
  }

  // Each opening goes into the page's own 0700 folder under the entry's
  // last name; a name already there gets "__1__", "__2__", ...; the file
  // is handed to the system; the folder goes when the page closes.
  void openingEntries() {
    m.control({{"POST /fs/archive/list", kDocs},
              {"POST /fs/archive/extract-entry", Json{{"body", {{"ok", true}}}}},
              {"POST /fs/open", Json{{"body", {{"ok", true}}}}}});
    ArchiveBrowserModel* b = browse();
    QVERIFY(b);
    QTRY_VERIFY(!b->loading());
    b->activate(0);  // docs
    // Browsing alone makes no folder; the first opening does.
    QVERIFY(b->temporaryFolder().isEmpty());
    b->activate(1);  // a.txt
    // The coroutine runs up to its first wait inside activate, so the flag and the note can be
    // checked at once, without waiting.
    QVERIFY(b->opening());
    QVERIFY(m.notes().busy());
    QCOMPARE(m.notes().text(), QStringLiteral("Opening…"));
    QTRY_VERIFY(!b->opening());
    QVERIFY(!m.notes().showing());
    // The folder stays after the opening has ended, because the page is still open and the system
    // may be reading the file.
    const QString tmp = b->temporaryFolder();
    QVERIFY(QFileInfo(tmp).fileName().startsWith(QLatin1String(".drovel-archive-view-")));
    QCOMPARE(QFileInfo(tmp).absolutePath(), QDir::tempPath());
#ifndef Q_OS_WIN
    // The mask leaves out the owner's bits, so the comparison demands only that all group and
    // other bits are clear.
    QCOMPARE(QFile::permissions(tmp) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther |
                                        QFile::ExeGroup | QFile::ExeOther),
             QFile::Permissions());
#endif
    Json entry = m.bodies("/fs/archive/extract-entry").last();
    const QString first = tmp + QStringLiteral("/a.txt");
    // Paths go to the daemon in the system's own form.
    QCOMPARE(entry, (Json{{"path", "/dl/a.zip"},
                          {"entryName", "docs/a.txt"},
                          {"destPath", toStd(QDir::toNativeSeparators(first))},
                          {"destRoot", toStd(QDir::toNativeSeparators(tmp))}}));
    QCOMPARE(m.bodies("/fs/open").last()["path"], toStd(QDir::toNativeSeparators(first)));

    // The daemon wrote it: the next copy takes the next free name.
    QFile written(first);
    QVERIFY(written.open(QIODevice::WriteOnly));
    written.close();
    // An empty file is enough, since only the name's existence is tested. With a.txt and
    // __1__a.txt both taken, the counter stops at 2.
    QFile(tmp + QStringLiteral("/__1__a.txt")).open(QIODevice::WriteOnly);
    auto again = b->openEntry(1);
    QTRY_COMPARE(m.bodies("/fs/archive/extract-entry").size(), 2);
    QCOMPARE(m.bodies("/fs/archive/extract-entry").last()["destPath"],
             toStd(QDir::toNativeSeparators(tmp + QStringLiteral("/__2__a.txt"))));

    m.win->closeAll();
    // The second opening may still be running when the page closes, and removal then waits for it
    // to end before going to a worker. Hence the repeated check.
    QTRY_VERIFY(!QFileInfo::exists(tmp));
  }

  // An empty password closes the prompt without a value, while "-" means that no prompt is
  // expected and none is touched.
  void openingFailures_data() {
    QTest::addColumn<QString>("answers");  // the extract-entry route
    QTest::addColumn<QString>("password");  // "-": no prompt
    QTest::addColumn<QString>("note");      // "": none
    QTest::newRow("entry missing") << R"({"body": {"error": "entry_not_found"}})" << "-"
                                   << "Extract failed: Exception: extract entry failed: entry_not_found";
    // The same refusal answers both requests, so the retry fails too. The model then reports an
    // error and does not ask a second time.
    QTest::newRow("wrong password again")
        << R"({"body": {"error": "password_required"}})" << "pw"
        << "Extract failed: Exception: extract entry retry failed: password_required";
    // Cancelling is the user's choice and not a failure, so no note may appear.
    QTest::newRow("prompt cancelled") << R"({"body": {"error": "password_required"}})" << "" << "";
    // Here the bridge itself throws, so the text carries its exception and lacks the "extract
    // entry failed" wording used for an error inside a normal answer.
    QTest::newRow("the daemon fails")
        << R"({"status": 500, "body": {"error": "destPath outside destRoot"}})" << "-"
        << "Extract failed: BridgeException: POST /fs/archive/extract-entry failed: 500\n"
           "{\"error\":\"destPath outside destRoot\"}\n";
  }
  void openingFailures() {
    QFETCH(QString, answers);
    QFETCH(QString, password);
    QFETCH(QString, note);
    m.control({{"POST /fs/archive/list", kDocs}, {"POST /fs/archive/extract-entry", parseJson(answers.toUtf8())}});
    ArchiveBrowserModel* b = browse();
    QVERIFY(b);
    QTRY_VERIFY(!b->loading());
    b->activate(0);
    b->activate(1);
    if (password != QLatin1String("-")) passwordDialog()->close(password.isEmpty() ? QVariant() : QVariant(password));
    QTRY_VERIFY(!b->opening());
    // An empty expectation also proves that the note shown during the opening was withdrawn.
    QCOMPARE(m.notes().showing() ? m.notes().text() : QString(), note);
    // A file that was not extracted must never be handed to the system.
    QCOMPARE(m.bodies("/fs/open").size(), 0);
    const QList<Json> asked = m.bodies("/fs/archive/extract-entry");
    // Only a typed password leads to a retry: one request without a prompt or after cancelling,
    // two with "pw".
    QCOMPARE(asked.size(), password.isEmpty() || password == QLatin1String("-") ? 1 : 2);
    if (asked.size() == 2) QCOMPARE(asked[1]["password"], toStd(password));
  }
};

DROVEL_TEST_MAIN(ArchiveBrowserTest)
#include "archive_browser_test.moc"
