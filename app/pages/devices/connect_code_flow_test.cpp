// The connect-code sheet against tests/app/fake_daemon.py behind the real
// bridge, opened through a real Navigator in an offscreen window; the
// bridge's 6 s limit in virtual time against a daemon that never answers.
#include "pages/devices/connect_code_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QUrlQuery>
#include <QtTest>

#include "bridge/http_bridge.h"
#include "navigation/navigator.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/fake_world.h"
#include "testsupport/quick_items.h"
#include "testsupport/fake_daemon_rig.h"
#include "testsupport/test_main.h"
#include "theme/app_theme.h"
#include "utils/qr_code.h"

using namespace drovel::app;
using namespace drovel::app::testing;
using namespace std::chrono_literals;

namespace {

// kNotFound is handed to the sheet through the request, whereas kSelf must match the sheet's own
// source text and has to change with it.
const QString kNotFound = QStringLiteral("not found");
const QString kSelf = QStringLiteral("Cannot add your own device");

}  // namespace

// One rig (window, navigator, bridge and fake daemon) serves the slots that open a real sheet.
// init() and cleanup() run around each data row, so the connection count and the open popups do
// not carry over; timeOut() builds its own world instead.
class ConnectCodeFlowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeDaemonRig> m_rig;
  int m_connected = 0;

  void control(const Json& routes) { m_rig->control(routes); }

  // The request holds the bridge by reference and this object by pointer, so both must outlive any
  // sheet or running resolve that uses it.
  DevicesActions::ConnectCodeRequest request(const QString& code, DrovelBridge& bridge) {
    DevicesActions::ConnectCodeRequest r;
    r.ownCode = code;
    r.resolve = [&bridge](QString c) { return bridge.connectByCode(std::move(c)); };
    r.onConnected = [this] { ++m_connected; };
    r.notFoundText = kNotFound;
    r.searchingText = QStringLiteral("Looking…");
    return r;
  }

  // The lookup starts at the popup's contentItem, where its visible items hang. It gives null when
  // the sheet did not open or has no such item.
  static QQuickItem* inSheet(NavHandle* h, const QString& name) {
    return h && h->item() ? findItem(h->item()->property("contentItem").value<QQuickItem*>(), name) : nullptr;
  }
  // Reads back the model that connectByCode passed in as "sheet". The handle is not checked, so it
  // must belong to an open sheet.
  static ConnectCodeSheetViewModel* sheetOf(NavHandle* h) {
    return qobject_cast<ConnectCodeSheetViewModel*>(h->item()->property("sheet").value<QObject*>());
  }

 private slots:
  void initTestCase() {
    m_rig = std::make_unique<FakeDaemonRig>();
    FakeDaemonRig::Options options;
    options.english = false;
    QVERIFY(m_rig->start(options));
    // Asked for only once a sheet shows a code.
    m_rig->win->engine->addImageProvider(QLatin1String(QrCodeImageProvider::kId), new QrCodeImageProvider);
  }

  void init() {
    control(Json::object());
    m_connected = 0;
  }

  void cleanup() {
    // Each popup must have closed before topPopup() is asked again, or the loop could meet the
    // same one twice. The guarded pointer covers a handle deleted during the wait. A successful
    // resolving() row leaves its dialog open for this loop.
    while (NavHandle* h = m_rig->navigator()->topPopup()) {
      QPointer<NavHandle> p(h);
      h->close();
      QTRY_VERIFY(!p || !p->isOpen());
    }
    m_rig->navigator()->clearNotes();
  }

  void cleanupTestCase() {
    m_rig.reset();
  }

  // With a code: its QR code and the copy button, which copies the link.
  // Without: no copy button, and the QR code of the empty text.
  void ownCode() {
    NavHandle* h = connectByCode(*m_rig->navigator(), request("ABC123", *m_rig->bridge));
    QVERIFY(h);
    ConnectCodeSheetViewModel* sheet = sheetOf(h);
    QCOMPARE(sheet->qrPayload(), QStringLiteral("drovel://ABC123"));
    QQuickItem* qr = inSheet(h, "connectCodeQr");
    QVERIFY(qr);
    QTRY_COMPARE(qr->property("status").toInt(), 1);  // Image.Ready
    // The source ends in the payload's UTF-8 bytes as hex, so the encoded text can be checked
    // without decoding the picture.
    QVERIFY(qr->property("source").toString().endsWith(QString::fromLatin1(QByteArray("drovel://ABC123").toHex())));
    QQuickItem* copy = inSheet(h, "connectCodeCopyLink");
    QVERIFY(copy && copy->isVisible());
    sheet->copyLink();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("drovel://ABC123"));
    QCOMPARE(m_rig->navigator()->notes()->text(), QStringLiteral("Copy connection link"));
    // The note lasts kCopiedNoteMs, 2000 ms: still showing at 1999, gone one later. The clock is
    // virtual, so the test does not wait that long.
    m_rig->clock.advance(1999ms);
    QVERIFY(m_rig->navigator()->notes()->showing());
    m_rig->clock.advance(1ms);
    QVERIFY(!m_rig->navigator()->notes()->showing());
    QPointer<NavHandle> p(h);
    h->close();
    QTRY_VERIFY(!p);

    NavHandle* none = connectByCode(*m_rig->navigator(), request("", *m_rig->bridge));
    QVERIFY(none);
    QCOMPARE(sheetOf(none)->qrPayload(), QString());
    QVERIFY(!inSheet(none, "connectCodeCopyLink")->isVisible());
    QQuickItem* emptyQr = inSheet(none, "connectCodeQr");
    QTRY_COMPARE(emptyQr->property("status").toInt(), 1);
    QCOMPARE(emptyQr->property("sourceSize").toSize().width() > 0, true);
  }

  void resolving_data() {
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("error");  // "" = connected
    QTest::newRow("empty list") << Json{{"body", {{"candidates", Json::array()}}}} << kNotFound;
    // A missing key has to read like an empty list, not as a failure of its own.
    QTest::newRow("no candidates key") << Json{{"body", Json::object()}} << kNotFound;
    QTest::newRow("two candidates") << Json{{"body", {{"candidates", {"10.0.0.2:53317", "[fe80::2]:53317"}}}}}
                                    << QString();
    // This row and the next share status 400; only the error text makes the first one read as the
    // device's own code.
    QTest::newRow("own code") << Json{{"status", 400}, {"body", {{"error", "cannot connect to self"}}}} << kSelf;
    QTest::newRow("invalid code") << Json{{"status", 400}, {"body", {{"error", "invalid connect code"}}}} << kNotFound;
    QTest::newRow("daemon failure") << Json{{"status", 500}, {"raw", "boom"}} << kNotFound;
    QTest::newRow("not an object") << Json{{"body", Json::array()}} << kNotFound;
  }

  // Not found and refusals keep the sheet open with the field enabled and
  // filled; a match closes the sheet by its handle, under a dialog that
  // opened meanwhile, and then reports one connection.
  void resolving() {
    QFETCH(Json, answer);
    QFETCH(QString, error);
    control({{"GET /resolve-code", answer}});
    NavHandle* h = connectByCode(*m_rig->navigator(), request("OWN111", *m_rig->bridge));
    // Closing may delete the handle, so the wait below accepts either a null pointer or a closed
    // handle.
    QPointer<NavHandle> sheetHandle(h);
    ConnectCodeSheetViewModel* sheet = sheetOf(h);
    QQuickItem* field = inSheet(h, "connectCodeField");
    field->setProperty("text", "XYZ789");
    // A dialog opens above the sheet while the code is looked up.
    QPointer<NavHandle> above =
        m_rig->navigator()->openDialog(QStringLiteral("qrc:/Drovel/pages/devices/DeleteDevicesDialog.qml"));
    QVERIFY(above);
    sheet->submit(field->property("text").toString());
    // resolve() runs up to its first wait inside submit(), so loading is already set when submit()
    // returns.
    QVERIFY(sheet->loading());
    QVERIFY(!field->isEnabled());
    QVERIFY(!inSheet(h, "connectCodeSend")->isEnabled());
    if (error.isEmpty()) {
      QTRY_VERIFY(!sheetHandle || !sheetHandle->isOpen());
      // onConnected is queued on the navigator after the sheet is told to close, so the count may
      // still be 0 at this point and has to be waited for.
      QTRY_COMPARE(m_connected, 1);
      // Closing whatever was on top would have taken this dialog instead of the sheet.
      QVERIFY(above && above->isOpen());
      return;
    }
    // The sheet sets its error before it clears loading, so the error is final once this wait
    // ends.
    QTRY_VERIFY(!sheet->loading());
    QCOMPARE(sheet->error(), error);
    QVERIFY(h->isOpen());
    QVERIFY(field->isEnabled());
    QCOMPARE(field->property("text").toString(), QStringLiteral("XYZ789"));
    QVERIFY(inSheet(h, "connectCodeError")->isVisible());
    QCOMPARE(m_connected, 0);
  }

  // The typed text is trimmed and sent as it is: "+" percent-encoded, the
  // case kept. Blanks send nothing.
  void whatIsSent() {
    NavHandle* h = connectByCode(*m_rig->navigator(), request("OWN111", *m_rig->bridge));
    ConnectCodeSheetViewModel* sheet = sheetOf(h);
    sheet->submit("   ");
    QVERIFY(!sheet->loading());
    sheet->submit("  ab+C12 ");
    QTRY_VERIFY(!sheet->loading());
    const QList<Json> seen = m_rig->fake->requests();
    // Exactly one request shows that the blank submit sent nothing.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(fromStd(seen[0]["path"].get<std::string>()), QStringLiteral("/resolve-code"));
    const QString query = fromStd(seen[0]["query"].get<std::string>());
    // A bare "+" in a query is commonly decoded as a space, which would change the code.
    QCOMPARE(query, QStringLiteral("code=ab%2BC12"));
    QCOMPARE(QUrlQuery(query).queryItemValue("code", QUrl::FullyDecoded), QStringLiteral("ab+C12"));
  }

  // The sheet closed while its code was looked up: the answer is dropped.
  void closedWhileResolving() {
    // The delay keeps the answer back until the sheet has been closed.
    control({{"GET /resolve-code", Json{{"delay", 0.3}, {"body", {{"candidates", {"10.0.0.2:53317"}}}}}}});
    // The counter is shared because it is raised after the sheet and its request are gone. The
    // resolver below is a coroutine lambda whose captures live in the callable, so this also
    // exercises the copy that resolve() keeps in its frame.
    auto answered = std::make_shared<int>(0);
    DevicesActions::ConnectCodeRequest r = request("OWN111", *m_rig->bridge);
    r.resolve = [bridge = m_rig->bridge.get(), answered](QString code) -> QCoro::Task<QStringList> {
      QStringList candidates = co_await bridge->connectByCode(std::move(code));
      ++*answered;
      co_return candidates;
    };
    NavHandle* h = connectByCode(*m_rig->navigator(), r);
    QPointer<ConnectCodeSheetViewModel> sheet = sheetOf(h);
    sheet->submit("XYZ789");
    h->close();
    QTRY_VERIFY(!sheet);
    // Without waiting for the answer, the zero below would hold merely because nothing had arrived
    // yet.
    QTRY_COMPARE(*answered, 1);
    // A wrongly queued onConnected would be delivered in these rounds.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
    QCOMPARE(m_connected, 0);
  }

  // No answer within the bridge's 6 s: not found.
  void timeOut() {
    // Declared in order of use: destruction runs backwards, so the sheet goes before the bridge,
    // and the bridge before the net and the clock.
    VirtualScheduler clock;
    FakeNet net(clock);
    FakeDaemon daemon(net, clock, 53319, Json::object());
    daemon.hung = true;
    HttpBridge bridge(
        net, [] { return 53319; }, clock);
    // No navigator or handle is needed, since a failed resolve touches neither.
    ConnectCodeSheetViewModel sheet(request("OWN111", bridge), nullptr);
    sheet.submit("XYZ789");
    QVERIFY(sheet.loading());
    // One millisecond before the limit the sheet must still be waiting; the next advance crosses
    // 6000.
    clock.advance(5999ms);
    QVERIFY(sheet.loading());
    QVERIFY(clock.advanceUntil([&] { return !sheet.loading(); }, 1s));
    QCOMPARE(sheet.error(), kNotFound);
    // A single request shows that the time-out is not retried.
    QCOMPARE(net.requestsTo("/resolve-code").size(), 1);
    QCOMPARE(net.requestsTo("/resolve-code")[0].timeoutMs, 6000);
  }
};

DROVEL_TEST_MAIN(ConnectCodeFlowTest)
#include "connect_code_flow_test.moc"
