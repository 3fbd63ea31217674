// The whole-archive extraction and the action sheet, over the real bridge
// and tests/app/fake_daemon.py, with the sheets, dialogs and pages opened
// through a real Navigator; polls and notes on virtual time.
#include <QDir>
#include <algorithm>
#include <QtTest>

#include "pages/archive/archive_actions.h"
#include "pages/archive/archive_browser.h"
#include "pages/archive/extraction_record.h"
#include "testsupport/archive_rig.h"
#include "testsupport/test_main.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {
const Json kStart{{"body", {{"jobId", "j1"}}}};
Json status(const char* state, Json extra = Json::object()) {
  extra["state"] = state;
  extra["jobId"] = "j1";
  return Json{{"body", extra}};
}
}  // namespace

class ArchiveActionsTest : public QObject {
  Q_OBJECT

  ArchiveRig m;
  QObject m_owner;

  // Every flow a test starts, ended before the next test: a poll left
  // running would take the next test's scripted answers.
  std::vector<QCoro::Task<void>> m_flows;

  void extract(const QString& path = QStringLiteral("/dl/a.zip")) {
    m_flows.push_back(extractArchive(m.deps(), path, &m_owner));
  }

 private slots:
  void initTestCase() { QVERIFY(m.start()); }

  void cleanup() {
    m.control({{"POST /fs/extract/status", status("cancelled")}});
    m.win->closeAll();
    QVERIFY(m.advanceUntil([&] {
      m.win->closeAll();
      return std::all_of(m_flows.begin(), m_flows.end(), [](const auto& f) { return f.isReady(); });
    }));
    m_flows.clear();
    m.win->closeAll();
    m.prefs->remove(extraction_record::kKey);
  }

  // Done: the note with Open, the record; the next time the reuse sheet
  // opens the recorded folder without a job; once that folder is gone the
  // job starts at once.
  void extractsThenOffersTheResultAgain() {
    const QString out = m.dir.filePath(QStringLiteral("a"));
    QVERIFY(QDir().mkpath(out));
    m.control({{"POST /fs/extract", kStart},
              {"POST /fs/extract/status",
               Json::array({status("running"), status("done", {{"count", 3}, {"outDir", toStd(out)}})})}});
    extract();
    QVERIFY(m.popupNamed(QStringLiteral("extractProgressDialog")));
    QVERIFY(m.advanceUntil([&] { return m.notes().showing(); }));
    QCOMPARE(m.notes().text(), QStringLiteral("Extracted 3 files"));
    QCOMPARE(m.notes().actionText(), QStringLiteral("Open"));
    QTRY_COMPARE(m.navigator()->openPopups(), 0);  // the progress dialog has closed
    m.notes().triggerAction();
    QTRY_COMPARE(m.bodies("/fs/open").size(), 1);
    QCOMPARE(m.bodies("/fs/open").first()["path"], toStd(out));
    QCOMPARE(extraction_record::findExisting(*m.prefs, QStringLiteral("/dl/a.zip")), out);

    m.control({{"POST /fs/extract", kStart}});
    extract();
    NavHandle* sheet = m.popupNamed(QStringLiteral("archiveChoiceSheet"));
    QVERIFY(sheet);
    sheet->close(QStringLiteral("openExtracted"));
    QTRY_COMPARE(m.bodies("/fs/open").size(), 1);
    QCOMPARE(m.bodies("/fs/open").first()["path"], toStd(out));
    QCOMPARE(m.bodies("/fs/extract").size(), 0);

    // Dismissed: nothing more.
    extract();
    m.popupNamed(QStringLiteral("archiveChoiceSheet"))->close();
    QTest::qWait(200);
    QCOMPARE(m.bodies("/fs/extract").size(), 0);

    QVERIFY(QDir(out).removeRecursively());
    m.control({{"POST /fs/extract", kStart}, {"POST /fs/extract/status", status("running")}});
    extract();
    QVERIFY(m.popupNamed(QStringLiteral("extractProgressDialog")));
    QCOMPARE(m.bodies("/fs/extract").size(), 1);
  }

  // Three wrong passwords: the sheet three times, the last two with the
  // error line, each password sent as typed, then "Extract failed".
  void threeWrongPasswords() {
    m.control({{"POST /fs/extract", kStart}, {"POST /fs/extract/status", status("password_required")}});
    extract();
    const QStringList typed{"w1", " w 2", "w3"};
    for (int i = 0; i < typed.size(); ++i) {
      NavHandle* sheet = nullptr;
      QVERIFY(m.advanceUntil([&] {
        NavHandle* top = m.navigator()->topPopup();
        return top && top->item()->objectName() == QLatin1String("extractPasswordSheet") && (sheet = top);
      }));
      QCOMPARE(sheet->item()->property("errorText").toString(),
               i == 0 ? QString() : QStringLiteral("Wrong password, please try again"));
      QCOMPARE(sheet->item()->property("title").toString(), QStringLiteral("Password Required"));
      sheet->close(typed[i]);
    }
    QVERIFY(m.advanceUntil([&] { return m.notes().showing(); }));
    QCOMPARE(m.notes().text(), QStringLiteral("Extract failed"));
    const QList<Json> starts = m.bodies("/fs/extract");
    QCOMPARE(starts.size(), 4);
    QVERIFY(!starts[0].contains("password"));
    for (int i = 0; i < typed.size(); ++i) QCOMPARE(starts[i + 1]["password"], toStd(typed[i]));
  }

  // A dismissed sheet or an empty answer ends the flow without a note.
  void passwordSheetLeftEndsSilently_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::newRow("dismissed") << QVariant();
    QTest::newRow("empty") << QVariant(QString());
  }
  void passwordSheetLeftEndsSilently() {
    QFETCH(QVariant, answer);
    m.control({{"POST /fs/extract", kStart}, {"POST /fs/extract/status", status("password_required")}});
    extract();
    NavHandle* sheet = nullptr;
    QVERIFY(m.advanceUntil([&] {
      NavHandle* top = m.navigator()->topPopup();
      return top && top->item()->objectName() == QLatin1String("extractPasswordSheet") && (sheet = top);
    }));
    sheet->close(answer);
    for (int i = 0; i < 5; ++i) m.clock.advance(archive_ui::kPollInterval), QTest::qWait(20);
    QVERIFY(!m.notes().showing());
    QCOMPARE(m.bodies("/fs/extract").size(), 1);
  }

  void failures_data() {
    QTest::addColumn<QString>("routes");
    QTest::addColumn<QString>("note");
    QTest::newRow("start answered 500")
        << R"({"POST /fs/extract": {"status": 500, "raw": "boom"}})"
        << "Extract failed: BridgeException: POST /fs/extract failed: 500\nboom";
    QTest::newRow("500 mid-poll")
        << R"({"POST /fs/extract": {"body": {"jobId": "j1"}},
              "POST /fs/extract/status": [{"body": {"state": "running"}}, {"status": 500, "raw": "gone"}]})"
        << "Extract failed: BridgeException: POST /fs/extract/status failed: 500\ngone";
    QTest::newRow("the job's error")
        << R"({"POST /fs/extract": {"body": {"jobId": "j1"}},
              "POST /fs/extract/status": {"body": {"state": "error", "error": "bad header"}}})"
        << "Extract failed: bad header";
    QTest::newRow("an unknown state without an error")
        << R"({"POST /fs/extract": {"body": {"jobId": "j1"}},
              "POST /fs/extract/status": {"body": {"state": "lost"}}})"
        << "Extract failed: lost";
  }
  // Each shows its note; the progress dialog is closed by then.
  void failures() {
    QFETCH(QString, routes);
    QFETCH(QString, note);
    m.control(parseJson(routes.toUtf8()));
    extract();
    QVERIFY(m.advanceUntil([&] { return m.notes().showing(); }));
    QCOMPARE(m.notes().text(), note);
    QTRY_COMPARE(m.navigator()->openPopups(), 0);
  }

  // Cancel: the daemon is asked, the dialog stays until the job reports
  // "cancelled", then closes without a note. Counts of other extractions
  // arrive too; a lower one never replaces the count shown.
  void cancelWaitsForTheJob() {
    m.control({{"POST /fs/extract", kStart}, {"POST /fs/extract/status", status("running")},
              {"POST /fs/extract/cancel", Json{{"body", {{"ok", true}}}}}});
    extract();
    NavHandle* dialog = m.popupNamed(QStringLiteral("extractProgressDialog"));
    QVERIFY(dialog);
    auto* model = qobject_cast<ExtractProgressModel*>(dialog->item()->property("model").value<QObject*>());
    QVERIFY(model);
    QCOMPARE(model->label(), QStringLiteral("Extracting... (0)"));
    for (qint64 n : {5, 2, 5, 7, 3}) m.progressEvent(n);
    QCOMPARE(model->label(), QStringLiteral("Extracting... (7)"));

    QMetaObject::invokeMethod(model, "cancel");
    QTRY_COMPARE(m.bodies("/fs/extract/cancel").size(), 1);
    QCOMPARE(m.bodies("/fs/extract/cancel").first()["jobId"], "j1");
    const int polls = int(m.bodies("/fs/extract/status").size());
    QVERIFY(m.advanceUntil([&] { return m.bodies("/fs/extract/status").size() >= polls + 3; }));
    QVERIFY(dialog->isOpen());

    m.fake->setControl(Json{{"routes", {{"POST /fs/extract/status", status("cancelled")}}}});
    QPointer<NavHandle> watch(dialog);
    QVERIFY(m.advanceUntil([&] { return !watch || !watch->isOpen(); }));
    for (int i = 0; i < 3; ++i) m.clock.advance(archive_ui::kPollInterval), QTest::qWait(20);
    QVERIFY(!m.notes().showing());
  }

  // The screen that started it goes mid-poll: the dialog still closes when
  // the job ends, and nothing is shown.
  void ownerGoneMidPoll() {
    m.control({{"POST /fs/extract", kStart},
              {"POST /fs/extract/status", Json::array({status("running"), status("running"),
                                                       status("error", {{"error", "late"}})})}});
    auto owner = std::make_unique<QObject>();
    m_flows.push_back(extractArchive(m.deps(), QStringLiteral("/dl/a.zip"), owner.get()));
    QPointer<NavHandle> dialog = m.popupNamed(QStringLiteral("extractProgressDialog"));
    QVERIFY(dialog);
    owner.reset();
    QVERIFY(m.advanceUntil([&] { return !dialog || !dialog->isOpen(); }));
    QTest::qWait(50);
    QVERIFY(!m.notes().showing());
  }

  // The action sheet: its four rows; open and reveal go the given ways;
  // "Extract All" in the browser closes it and extracts on the screen
  // beneath.
  void actionSheet() {
    m.opened.clear();
    m.revealed.clear();
    m_flows.push_back(showArchiveActions(m.deps(), QStringLiteral("/dl/a.zip"), &m_owner));
    NavHandle* sheet = m.popupNamed(QStringLiteral("archiveChoiceSheet"));
    QVERIFY(sheet);
    QStringList ids;
    for (const QVariant& r : sheet->item()->property("rows").toList()) {
      const QVariantMap row = r.toMap();
      ids << row.value("id").toString() + u'=' + row.value("label").toString();
    }
    QCOMPARE(ids, (QStringList{"browse=Archive Contents", "extract=Extract All", "open=Open", "reveal=Open Folder"}));
    sheet->close(QStringLiteral("open"));
    QTRY_COMPARE(m.opened, QStringList{"/dl/a.zip"});
    m_flows.push_back(showArchiveActions(m.deps(), QStringLiteral("/dl/a.zip"), &m_owner));
    m.popupNamed(QStringLiteral("archiveChoiceSheet"))->close(QStringLiteral("reveal"));
    QTRY_COMPARE(m.revealed, QStringList{"/dl/a.zip"});

    m.control({{"POST /fs/archive/list", Json{{"body", {{"entries", Json::array()}}}}},
              {"POST /fs/extract", kStart},
              {"POST /fs/extract/status", status("done", {{"count", 1}})}});
    m_flows.push_back(showArchiveActions(m.deps(), QStringLiteral("/dl/a.zip"), &m_owner));
    m.popupNamed(QStringLiteral("archiveChoiceSheet"))->close(QStringLiteral("browse"));
    QObject* page = m.win->waitForPage();
    QVERIFY(page);
    auto* browser = qobject_cast<ArchiveBrowserModel*>(page->property("model").value<QObject*>());
    QVERIFY(browser);
    QTRY_VERIFY(browser->empty());
    browser->extractAll();
    QVERIFY(m.advanceUntil([&] { return m.notes().showing(); }));
    QCOMPARE(m.notes().text(), QStringLiteral("Extracted 1 file"));
    QCOMPARE(m.navigator()->pageDepth(), 0);
    QCOMPARE(m.notes().actionText(), QString());  // no output folder: no Open
  }
};

DROVEL_TEST_MAIN(ArchiveActionsTest)
#include "archive_actions_test.moc"
