// The remote configuration store: the cache rules (with no server to ask)
// and the fetch against a local HTTPS server made by the test
// (tests/app/fake_daemon.py with an openssl certificate for 127.0.0.1),
// reached through a network manager that trusts that certificate.
#include <QtTest>

#include "providers/preference_store.h"
#include "providers/remote_config/remote_config_store.h"
#include "testsupport/await.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/test_main.h"
#include "testsupport/trusting_network.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// Has "sections", so it also serves as a usable cache. Tests recognise it by the name "Served" and
// the version "1.2.3", neither of which the built-in record has.
const char* kDocument =
    R"({"about":{"appName":"Served","tagline":"来自服务器"},"latestVersion":"1.2.3",)"
    R"("updateUrl":{"desktop":"https://example.org/dl"},"sections":[{"title":"S","items":[{"type":"link","title":"L","url":"https://example.org"}]}]})";

// A store over a preference file of its own.
struct StoreRig {
  explicit StoreRig(QNetworkAccessManager& network, const QUrl& address,
                    std::chrono::milliseconds timeout = RemoteConfigStore::kTimeout)
      : prefs(dir.filePath("app.ini")),
        store(RemoteConfigStore::Deps{prefs, network, scheduler, address, timeout}) {}

  // Applies the cache and runs the fetch to its end.
  void load() { await(store.loaded()); }
  // Asks the same PreferenceStore object that the store under test writes to.
  std::optional<QString> cache() const { return prefs.text(RemoteConfigStore::kCacheKey); }

  // The order matters: the store holds references to prefs and scheduler, so it is declared last
  // and destroyed first, and the folder with the preference file goes last.
  QTemporaryDir dir;
  PreferenceStore prefs;
  QtScheduler scheduler;
  RemoteConfigStore store;
};

// A port where nothing listens: every fetch fails at once.
QUrl closedAddress() {
  return QUrl(QStringLiteral("https://127.0.0.1:%1/config.json").arg(freeLoopbackPort()));
}

}  // namespace

class RemoteConfigStoreTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonProcess> m_server;
  std::unique_ptr<TrustingNetworkManager> m_network;

  QUrl served(const QString& path = QStringLiteral("/config.json")) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_server->port()).arg(path));
  }
  // Sets the reply for /config.json, the path served() uses by default.
  void answer(const Json& a) { m_server->setControl(Json{{"routes", Json{{"/config.json", a}}}}); }
  Json documentAnswer() const { return Json{{"raw", kDocument}}; }

 private slots:
  void initTestCase() {
    m_server = std::make_unique<FakeDaemonProcess>();
    m_server->serveHttps();
    QVERIFY(m_server->start());
    // The manager is built from the server's certificate, so the server has to be running first.
    m_network = std::make_unique<TrustingNetworkManager>(m_server->certificatePath());
    QVERIFY(m_network->hasCertificate());
  }
  void cleanupTestCase() {
    m_network.reset();
    m_server.reset();
  }
  // Runs before each test function and each data row, so the request counts cover only the current
  // one.
  void init() { m_server->clearRequests(); }

  // ---------------------------------------------------------- the address

  void address_data() {
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("used");
    const QString builtIn = QStringLiteral("https://drovel.invalid/config.json");
    QTest::newRow("no override") << "" << builtIn;
    QTest::newRow("https override") << "https://127.0.0.1:8443/c.json" << "https://127.0.0.1:8443/c.json";
    QTest::newRow("http refused") << "http://127.0.0.1:8080/c.json" << builtIn;
    QTest::newRow("file refused") << "file:///etc/passwd" << builtIn;
    // The scheme is right here; only the empty host makes isHttps() refuse it.
    QTest::newRow("no host refused") << "https:///c.json" << builtIn;
    QTest::newRow("not a URL refused") << "::::" << builtIn;
  }
  void address() {
    QFETCH(QString, runtime);
    QFETCH(QString, used);
    // A refused override must also log its warning: ignoreMessage() fails the test if the message
    // does not come. The accepted https row and the empty one match none of these prefixes, so
    // nothing is expected for them.
    if (runtime.startsWith(QLatin1String("http:")) || runtime.startsWith(QLatin1String("file:")) ||
        runtime.startsWith(QLatin1String("https:///")) || runtime.startsWith(QLatin1String("::")))
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("DROVEL_REMOTE_CONFIG_URL is not an https address"));
    QCOMPARE(remoteConfigAddress(QStringLiteral("https://drovel.invalid/config.json"), runtime).toString(), used);
  }

  // ---------------------------------------------------------- the cache

  void cacheRules_data() {
    QTest::addColumn<QString>("cached");
    QTest::addColumn<bool>("published");
    QTest::addColumn<bool>("kept");
    QTest::newRow("document with sections") << QString::fromUtf8(kDocument) << true << true;
    // The version is needed as well: a record with empty sections alone equals the built-in one,
    // and publish() would then emit nothing.
    QTest::newRow("empty sections count") << R"({"sections":[],"latestVersion":"2.0"})" << true << true;
    // The key is present, which satisfies applyCache(), and fromJson() treats the null as an
    // absent list.
    QTest::newRow("null sections count") << R"({"sections":null,"latestVersion":"2.0"})" << true << true;
    QTest::newRow("without sections") << R"({"latestVersion":"2.0"})" << false << false;
    QTest::newRow("not JSON") << "{not json" << false << false;
    QTest::newRow("a list") << R"([{"sections":[]}])" << false << false;
    // Passes the "sections" test, but then the number 5 where text is wanted makes fromJson()
    // throw.
    QTest::newRow("unreadable document") << R"({"sections":[],"latestVersion":5})" << false << false;
  }
  void cacheRules() {
    QFETCH(QString, cached);
    QFETCH(bool, published);
    QFETCH(bool, kept);
    QNetworkAccessManager nam;
    // The fetch cannot succeed at a closed port, so what is seen below comes from the cache alone.
    StoreRig rig(nam, closedAddress());
    rig.prefs.setText(RemoteConfigStore::kCacheKey, cached);
    // The spy has to exist before load(), because changed() is emitted while that runs.
    QSignalSpy changed(&rig.store, &RemoteConfigStore::changed);
    rig.load();
    QCOMPARE(!changed.isEmpty(), published);
    QCOMPARE(rig.store.value() != RemoteConfig(), published);
    if (published) QCOMPARE(rig.store.value(), RemoteConfig::fromJson(parseJson(cached.toUtf8())));
    QCOMPARE(rig.cache().has_value(), kept);
    // The file agrees.
    PreferenceStore reread(rig.prefs.path());
    QCOMPARE(reread.text(RemoteConfigStore::kCacheKey).has_value(), kept);
  }

  void builtInUntilStarted() {
    QNetworkAccessManager nam;
    StoreRig rig(nam, closedAddress());
    rig.prefs.setText(RemoteConfigStore::kCacheKey, QString::fromUtf8(kDocument));
    QCOMPARE(rig.store.value(), RemoteConfig());
    // Only queues the work with a zero delay. The event loop has not run by the next line, so the
    // built-in record is still in place there.
    rig.store.start();
    QCOMPARE(rig.store.value(), RemoteConfig());  // after the current step
    // Calls start() a second time, which does nothing, and then waits for the work queued above.
    rig.load();
    QCOMPARE(rig.store.value().about.appName, QStringLiteral("Served"));
  }

  // ---------------------------------------------------------- the fetch

  void okCachesTheBodyExactly() {
    // Blanks, a line end, escapes and non-ASCII text, exactly as sent.
    const QByteArray body = QByteArray(" {\"sections\" : [ ],\n \"announcement\":\"A \\u00e9 ") +
                            QByteArray("\xe4\xb8\xad") + QByteArray(" ; = [x]\", \"latestVersion\":\"1.0.5\"}\n");
    answer(Json{{"raw", body.toStdString()}});
    StoreRig rig(*m_network, served());
    // Another document is cached first, so the comparison below also shows that the fetched body
    // replaces an older cache.
    rig.prefs.setText(RemoteConfigStore::kCacheKey, QString::fromUtf8(kDocument));
    rig.load();
    QCOMPARE(rig.store.value().latestVersion, QStringLiteral("1.0.5"));
    QCOMPARE(rig.store.value().announcement, QStringLiteral("A é 中 ; = [x]"));
    PreferenceStore reread(rig.prefs.path());
    QCOMPARE(reread.text(RemoteConfigStore::kCacheKey).value_or(QString()).toUtf8(), body);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first()["method"].get<std::string>(), std::string("GET"));
  }

  // Unlike applyCache(), fetch() does not ask for "sections", so this document is both published
  // and stored.
  void cachedWithoutSectionsAfterFetch() {
    answer(Json{{"raw", R"({"latestVersion":"3.0"})"}});
    StoreRig rig(*m_network, served());
    rig.load();
    QCOMPARE(rig.store.value().latestVersion, QStringLiteral("3.0"));
    QVERIFY(rig.cache());  // cached; the next start drops it
  }

  // Each leaves the cached document published and the cache as it was.
  void failedFetches_data() {
    QTest::addColumn<QString>("answer");  // the server's answer, as JSON
    QTest::addColumn<bool>("useHttp");
    QTest::addColumn<int>("timeoutMs");
    // The answer travels through the data table as JSON text, and failedFetches() parses it back.
    // Rows that name no limit of their own get 5000 ms.
    auto row = [](const char* name, const Json& a, bool http = false, int timeoutMs = 5000) {
      QTest::newRow(name) << dumpJsonText(a) << http << timeoutMs;
    };
    // The body would be accepted, so only the status can be the cause of the refusal.
    row("404 with a valid body", Json{{"status", 404}, {"raw", kDocument}});
    row("500", Json{{"status", 500}, {"raw", kDocument}});
    row("bad JSON", Json{{"raw", "{\"sections\": [}"}});
    row("not an object", Json{{"raw", "[1,2]"}});
    // An object where a list is wanted: array() throws, and the catch in fetch() ends the attempt.
    row("unusable document", Json{{"raw", R"({"sections":{}})"}});
    row("2 MiB", Json{{"size", 2 * 1024 * 1024}});
    // One byte past the limit; exactlyOneMiBIsTaken() tests the limit itself.
    row("just over 1 MiB", Json{{"size", 1024 * 1024 + 1}});
    row("silence (short limit)", Json{{"silent", true}}, false, 800);
    // The body is valid but comes after the 800 ms limit, so a late answer must not be taken.
    row("slow answer past the limit", Json{{"delay", 2}, {"raw", kDocument}}, false, 800);
    row("redirect to http", Json{{"location", "http://127.0.0.1:1/config.json"}});
    // fetch() refuses the address before sending, so the prepared answer must never be asked for.
    row("http address", Json{{"raw", kDocument}}, true);
  }
  void failedFetches() {
    QFETCH(QString, answer);
    QFETCH(bool, useHttp);
    QFETCH(int, timeoutMs);
    // `this->` is needed because the fetched QString `answer` hides the member function of that
    // name.
    this->answer(parseJson(answer.toUtf8()));
    QUrl address = served();
    if (useHttp) {
      address.setScheme(QStringLiteral("http"));
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not https"));
    }
    StoreRig rig(*m_network, address, std::chrono::milliseconds(timeoutMs));
    // Has "sections", or applyCache() would drop it. Its version 0.5 differs from the 1.2.3 in
    // kDocument, so a wrongly accepted answer would show.
    const QString cached = QStringLiteral(R"({"sections":[],"latestVersion":"0.5"})");
    rig.prefs.setText(RemoteConfigStore::kCacheKey, cached);
    QElapsedTimer took;
    took.start();
    rig.load();
    // A loose bound that only catches a fetch that hangs; the limits in the rows are 5 s and 800
    // ms.
    QVERIFY2(took.elapsed() < 30000, "the fetch ended within its limit");
    QCOMPARE(rig.store.value().latestVersion, QStringLiteral("0.5"));
    QCOMPARE(rig.cache().value_or(QString()), cached);
    if (useHttp) QCOMPARE(m_server->requests().size(), 0);
  }

  void exactlyOneMiBIsTaken() {
    // A document of exactly 1 MiB is read whole and taken.
    QByteArray big = "{\"sections\":[],\"announcement\":\"";
    // The opening text is 31 bytes and the closing quote and brace are 2, so the filler is 1048576
    // - 33 = 1048543 bytes, the length checked below.
    big += QByteArray(RemoteConfigStore::kMaxDocumentBytes - big.size() - 2, 'a');
    big += "\"}";
    QCOMPARE(big.size(), RemoteConfigStore::kMaxDocumentBytes);
    answer(Json{{"raw", big.toStdString()}});
    StoreRig rig(*m_network, served());
    rig.load();
    QCOMPARE(rig.store.value().announcement.size(), qsizetype(RemoteConfigStore::kMaxDocumentBytes - 33));
    QVERIFY(rig.cache());
  }

  void httpsRedirectFollowed() {
    // The target is a relative path, so the redirect stays on the same https server. Version 1.2.3
    // can only come from /moved.json.
    m_server->setControl(Json{{"routes", Json{{"/config.json", Json{{"redirect", "/moved.json"}}},
                                              {"/moved.json", documentAnswer()}}}});
    StoreRig rig(*m_network, served());
    rig.load();
    QCOMPARE(rig.store.value().latestVersion, QStringLiteral("1.2.3"));
  }

  void closedPortChangesNothing() {
    QNetworkAccessManager nam;
    StoreRig rig(nam, closedAddress());
    // There is neither a cache nor an answer, so publish() is never reached and the signal must
    // stay silent.
    QSignalSpy changed(&rig.store, &RemoteConfigStore::changed);
    rig.load();
    QVERIFY(changed.isEmpty());
    QVERIFY(!rig.cache());
  }

  void untrustedCertificateIsRefused() {
    // The system's trust alone does not know the test's certificate: TLS
    // errors are never ignored.
    answer(documentAnswer());
    QNetworkAccessManager plain;
    // The server and answer are ones other tests accept; only the manager differs, so the refusal
    // comes from the certificate.
    StoreRig rig(plain, served());
    rig.load();
    QCOMPARE(rig.store.value(), RemoteConfig());
    QVERIFY(!rig.cache());
  }

  void fetchedOncePerProcess() {
    answer(documentAnswer());
    StoreRig rig(*m_network, served());
    rig.load();
    // start() returns at once because m_started is set, and the second load() finds the gate
    // already open, so neither sends another request.
    rig.store.start();
    rig.load();
    QCOMPARE(m_server->requests().size(), 1);
  }
};

DROVEL_TEST_MAIN(RemoteConfigStoreTest)
#include "remote_config_store_test.moc"
