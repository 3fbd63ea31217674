// The about page's taps: links open only as https, feedback only as a
// plain mailto address; everything else is copied with its note. The
// system's handlers are replaced by a recorder (QDesktopServices), so
// nothing leaves the test.
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrlQuery>
#include <QtTest>

#include "navigation/navigator.h"
#include "pages/about/about_model.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/test_main.h"
#include "testsupport/recorders.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

// Schemes that must be refused are listed beside https and mailto, so a link opened by mistake
// lands in the recorder and fails the count.
const QStringList kSchemes{"https", "http", "file", "javascript", "drovel", "smb", "mailto", "ftp"};

}  // namespace

// The navigator and the recorder serve the whole run, while open() builds a new store and model
// for its document. init() puts the shared parts back to a known state before each test.
class AboutModelTest : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  // Members are destroyed in reverse order, so the order here matters: the model goes before the
  // navigator and the store it uses, and the store before its preferences, network and scheduler.
  std::unique_ptr<PreferenceStore> m_prefs;
  QNetworkAccessManager m_network;
  QtScheduler m_scheduler;
  std::unique_ptr<RemoteConfigStore> m_store;
  std::unique_ptr<Navigator> m_navigator;
  std::unique_ptr<AboutModel> m_model;
  UrlRecorder m_urls;

  // The page over a document (applied from the cache; no server answers).
  void open(const Json& document) {
    // The model refers to the store, so it goes first; the store goes before the preferences it
    // was built on are replaced.
    m_model.reset();
    m_store.reset();
    // A new file for each call (app-1.ini, then app-2.ini) keeps one document's cache out of the
    // next test.
    m_prefs = std::make_unique<PreferenceStore>(m_dir.filePath(QStringLiteral("app-%1.ini").arg(++m_serial)));
    m_prefs->setText(RemoteConfigStore::kCacheKey, dumpJsonText(document));
    m_store = std::make_unique<RemoteConfigStore>(RemoteConfigStore::Deps{
        *m_prefs, m_network, m_scheduler, QUrl(QStringLiteral("https://127.0.0.1:%1/c.json").arg(freeLoopbackPort()))});
    // The null language makes the model use "en".
    m_model = std::make_unique<AboutModel>(AboutModel::Deps{*m_store, m_navigator.get(), nullptr});
    // The wait has to follow the model, whose constructor is what starts the store.
    await(m_store->loaded());
  }
  // Wraps the items in a single untitled section, so the tests tap section 0 and the row is the
  // item's index.
  Json withItems(const Json& items) { return Json{{"sections", Json::array({Json{{"items", items}}})}}; }
  QString clipboard() const { return QGuiApplication::clipboard()->text(); }
  QString note() const { return m_navigator->notes()->text(); }
  int m_serial = 0;

 private slots:
  void initTestCase() {
    m_navigator = std::make_unique<Navigator>(nullptr, m_scheduler);
    for (const QString& s : kSchemes) QDesktopServices::setUrlHandler(s, &m_urls, "open");
  }
  void cleanupTestCase() {
    // The handlers point at m_urls, a member of this object, so they are removed before it goes
    // away.
    for (const QString& s : kSchemes) QDesktopServices::unsetUrlHandler(s);
    m_model.reset();
    m_store.reset();
  }
  void init() {
    m_urls.opened.clear();
    // A marker: finding "before" later proves that nothing was copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    m_navigator->clearNotes();
  }

  void loadingUntilSections() {
    // A document that has arrived but holds no sections still counts as loading, while its update
    // card already shows, 1.0.1 being newer than 1.0.0.
    open(Json{{"latestVersion", "1.0.1"}, {"sections", Json::array()}});
    QVERIFY(m_model->loading());
    QVERIFY(m_model->showUpdate());
    QCOMPARE(m_model->version(), QStringLiteral("v1.0.0"));
  }

  void links_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.org/help" << true;
    // QUrl lower-cases the scheme as it parses, so this opens like "https" and equals the QUrl
    // built from the same text in links().
    QTest::newRow("HTTPS upper case") << "HTTPS://example.org/" << true;
    QTest::newRow("http") << "http://example.org/" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("custom scheme") << "drovel://connect/AB12CD" << false;
    QTest::newRow("smb") << "smb://server/share" << false;
    QTest::newRow("mailto on a link row") << "mailto:a@b.c" << false;
    // It parses as a valid address without a scheme. That matters because openLink() drops an
    // invalid address without copying it, and here a copy is expected.
    QTest::newRow("relative") << "/help" << false;
  }
  void links() {
    QFETCH(QString, url);
    QFETCH(bool, opened);
    open(withItems(Json::array({Json{{"type", "link"}, {"title", "L"}, {"url", url.toStdString()}}})));
    m_model->tapItem(0, 0);
    QCOMPARE(m_urls.opened.size(), opened ? 1 : 0);
    if (opened) {
      QCOMPARE(m_urls.opened.first(), QUrl(url));
      QCOMPARE(clipboard(), QStringLiteral("before"));
    } else {
      QCOMPARE(clipboard(), url);  // as written
      QCOMPARE(note(), QStringLiteral("Text copied to clipboard"));
    }
  }

  // Both rows lack an address, and both handlers return on an empty one before they open, copy or
  // show a note.
  void emptyLinkDoesNothing() {
    open(withItems(Json::array({Json{{"type", "link"}, {"title", "L"}}, Json{{"type", "feedback"}}})));
    m_model->tapItem(0, 0);
    m_model->tapItem(0, 1);
    QVERIFY(m_urls.opened.isEmpty());
    QCOMPARE(clipboard(), QStringLiteral("before"));
    QVERIFY(!m_navigator->notes()->showing());
  }

  void feedback_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("copied");  // "" = the mail handler took it
    QTest::newRow("bare address") << "team@example.org" << "";
    QTest::newRow("mailto address") << "mailto:team@example.org" << "";
    // The "?" makes the address not plain, so no mail opens and the whole text is copied, the
    // added cc included.
    QTest::newRow("cc added") << "team@example.org?cc=x@evil.example" << "team@example.org?cc=x@evil.example";
    QTest::newRow("body added") << "mailto:a@b.c&body=hello" << "a@b.c&body=hello";
    QTest::newRow("not an address") << "https://example.org/feedback" << "https://example.org/feedback";
  }
  void feedback() {
    QFETCH(QString, url);
    QFETCH(QString, copied);
    open(withItems(Json::array({Json{{"type", "feedback"}, {"title", "F"}, {"url", url.toStdString()}}})));
    m_model->tapItem(0, 0);
    if (copied.isEmpty()) {
      QCOMPARE(m_urls.opened.size(), 1);
      const QUrl mail = m_urls.opened.first();
      QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
      QCOMPARE(mail.path(), QStringLiteral("team@example.org"));
      QCOMPARE(QUrlQuery(mail).queryItemValue("subject", QUrl::FullyDecoded), feedbackSubject());
      // In a mailto query a plus sign stays a plus, so blanks in the subject must be sent as %20
      // to be read as blanks.
      QVERIFY(mail.toString(QUrl::FullyEncoded).contains(QLatin1String("%20")));
      QVERIFY(!mail.toString(QUrl::FullyEncoded).contains(QLatin1Char('+')));
    } else {
      QVERIFY(m_urls.opened.isEmpty());
      QCOMPARE(clipboard(), copied);
      QCOMPARE(note(), QStringLiteral("Text copied to clipboard"));
    }
  }

  void copyRows() {
    // The first row has both texts and its value wins; the second has only a subtitle, which is
    // copied in its place.
    open(withItems(Json::array({Json{{"type", "copy"}, {"subtitle", "wx-id"}, {"value", "the-value"}},
                                Json{{"type", "copy"}, {"subtitle", "only-subtitle"}},
                                Json{{"type", "copy"}},
                                Json{{"type", "text"}, {"url", "https://example.org"}}})));
    m_model->tapItem(0, 0);
    QCOMPARE(clipboard(), QStringLiteral("the-value"));
    m_model->tapItem(0, 1);
    QCOMPARE(clipboard(), QStringLiteral("only-subtitle"));
    // The taps above changed the clipboard, so the marker is set again before the taps that must
    // leave it alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    m_model->tapItem(0, 2);  // nothing to copy
    m_model->tapItem(0, 3);  // a text row is inert
    // There is only section 0, so the bounds check returns before anything is indexed.
    m_model->tapItem(5, 0);  // out of range
    QCOMPARE(clipboard(), QStringLiteral("before"));
    QVERIFY(m_urls.opened.isEmpty());
  }

  void centredItemIsInert() {
    // Centring needs both a lone item and the "center" alignment. The tap is then ignored even
    // though the item is a link with a good https address.
    open(withItems(Json::array({Json{{"type", "link"}, {"title", "Made with care"}, {"align", "center"},
                                     {"url", "https://example.org"}}})));
    QVERIFY(m_model->sections().first().toMap().value("centred").toBool());
    m_model->tapItem(0, 0);
    QVERIFY(m_urls.opened.isEmpty());
  }

  void updateCard_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<int>("opened");
    QTest::newRow("1.0.1 https") << "1.0.1" << "https://example.org/dl" << 1;
    // The card is shown, but its tap has no address to open.
    QTest::newRow("1.1 no address") << "1.1" << "" << 0;
    QTest::newRow("1.1 file address copied") << "1.1" << "file:///tmp/x.exe" << 0;
    QTest::newRow("1.0.0 hidden") << "1.0.0" << "https://example.org/dl" << 0;
    // "1.0" counts as the same version as 1.0.0, not as a newer one.
    QTest::newRow("1.0 hidden") << "1.0" << "https://example.org/dl" << 0;
  }
  void updateCard() {
    QFETCH(QString, latest);
    QFETCH(QString, desktop);
    QFETCH(int, opened);
    Json doc{{"latestVersion", latest.toStdString()}, {"sections", Json::array()}};
    // Without an address the key is left out altogether, rather than written as an empty text.
    if (!desktop.isEmpty()) doc["updateUrl"] = Json{{"desktop", desktop.toStdString()}};
    open(doc);
    QCOMPARE(m_model->showUpdate(), latest == "1.0.1" || latest == "1.1");
    m_model->tapUpdate();
    QCOMPARE(int(m_urls.opened.size()), opened);
    // The refused address is copied only while the card is shown; tapUpdate() does nothing when it
    // is hidden.
    if (desktop.startsWith("file:") && m_model->showUpdate()) QCOMPARE(clipboard(), desktop);
  }
};

DROVEL_TEST_MAIN(AboutModelTest)
#include "about_model_test.moc"
