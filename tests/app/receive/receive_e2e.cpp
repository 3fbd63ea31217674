// The receiving road end to end, in the real window (see window_e2e.h):
// the app asks before it receives. Beta, in side b, is driven through its
// API; Alpha's own sends are started through Alpha's API.
//  1. Alpha has sent to Beta once (its certificate is pinned); Beta is
//     restarted without its TLS key; Alpha's next send fails and "Device
//     Identity Changed" names Beta; Confirm forgets the old certificate,
//     and the next send completes.
//  2. Beta sends a file: "Incoming Transfer"; Decline; nothing lands and
//     Beta's send fails.
//  3. Beta sends a folder and a file: "Incoming Transfer" lists them; trust
//     ticked, Accept; the files land in Alpha's download folder; "Received".
//  4. Beta's next send needs no dialog.
//  5. Beta's text with a link lands in the clipboard; its sheet's "Open
//     Link" reaches the URL handler (a recorder here).
//  6. The connect-code sheet: the own code is refused, Beta's connects.
//  7. Changed settings (confirmation, integrity check, name) reach the
//     running daemon.
// tests/app/devices/run.py runs it once in English and once in Chinese.
#include <QtQml/qqmlextensionplugin.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app.h"
#include "navigation/navigator.h"
#include "pages/devices/devices_view_model.h"
#include "shell/shell_prompts.h"
#include "testsupport/quick_items.h"
#include "testsupport/test_waits.h"
#include "testsupport/recorders.h"
#include "testsupport/window_e2e.h"
#include "utils/json.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

using namespace drovel::app;
using namespace std::chrono_literals;

using drovel::app::testing::findItem;
using drovel::app::testing::UrlRecorder;
using drovel::app::testing::writeRandomFile;

class ReceiveE2E : public drovel::app::testing::WindowE2E {
  Q_OBJECT

  UrlRecorder m_urls;
  QStringList m_popupsSeen;

  NoteQueue* notes() { return app().navigator()->notes(); }
  QQuickItem* popup(const QString& objectName) {
    NavHandle* top = app().navigator()->topPopup();
    return top && top->item() && top->item()->objectName() == objectName
               ? top->item()->property("contentItem").value<QQuickItem*>()
               : nullptr;
  }
  bool noteShows(const QString& text) { return notes()->showing() && notes()->text() == text; }
  // Key by key into the item that has the focus.
  void typeText(const QString& text) {
    for (QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }

  // Alpha sends one file to Beta through its own API; the session's id.
  QString alphaSends(const QString& name, qsizetype size) {
    const QString file = QDir(work()).filePath(name);
    writeRandomFile(file, size);
    const auto started = apiA("POST", QStringLiteral("/tasks/send-local"),
                              Json{{"target", toStd(m_ipB + QStringLiteral(":53317"))}, {"paths", {toStd(file)}}});
    return started.first == 200 ? fromStd(started.second.value("sessionId", std::string())) : QString();
  }
  std::pair<int, Json> betaSends(const QStringList& paths) {
    Json list = Json::array();
    for (const QString& p : paths) list.push_back(toStd(p));
    return apiB("POST", QStringLiteral("/tasks/send-local"),
                Json{{"target", toStd(m_ipA + QStringLiteral(":53317"))}, {"paths", list}});
  }
  bool betaListed() {
    for (const Device& d : stores().live().liveDevices())
      if (d.deviceId == m_keyB && d.deviceName == QLatin1String("Beta")) return true;
    return false;
  }
  QString inBeta(const QString& name) const { return QDir(betaDir()).filePath(QStringLiteral("downloads/") + name); }
  QString inAlpha(const QString& relative) const { return QDir(downloadsA()).filePath(relative); }

 private slots:
  void initTestCase() {
    setUpWindow(QStringLiteral("receive"), [](SettingsNotifier& settings) { settings.setReceiveConfirm(true); });
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
    // Every dialog and sheet the window opens, in order.
    connect(app().navigator(), &Navigator::popupsChanged, this, [this] {
      if (NavHandle* top = app().navigator()->topPopup(); top && top->item()) {
        const QString name = top->item()->objectName();
        if (m_popupsSeen.isEmpty() || m_popupsSeen.last() != name) m_popupsSeen << name;
      }
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("selfCard")), 30000);
    startBeta(false);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("deviceCard_") + m_keyB), 45000);
  }

  void cleanup() { closePopups(); }

  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    tearDownWindow();
  }

  void aChangedIdentityIsForgottenOnConfirm() {
    // The first send pins Beta's certificate.
    const QString first = alphaSends(QStringLiteral("first.bin"), 64 << 10);
    QVERIFY(!first.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(inBeta("first.bin")).size(), qint64(64 << 10), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(noteShows(L("Sent", "发送成功")), 30000);
    screenshot(QStringLiteral("sent-note"));

    // Beta comes back with a new key, and so a new certificate.
    stopBeta();
    // Its goodbye takes it off Alpha's list; back, it is listed anew, and
    // the prompt can name it.
    QTRY_VERIFY_WITH_TIMEOUT(!betaListed(), 30000);
    QVERIFY(QFile::remove(QDir(betaDir()).filePath(QStringLiteral("app/tls_key.pem"))));
    QFile::remove(QDir(betaDir()).filePath(QStringLiteral("app/tls_cert.pem")));
    const QString keyBefore = m_keyB;
    startBeta(false);
    QCOMPARE(m_keyB, keyBefore);
    QTRY_VERIFY_WITH_TIMEOUT(betaListed(), 45000);

    QVERIFY(!alphaSends(QStringLiteral("second.bin"), 64 << 10).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(popup(QStringLiteral("identityChangedDialog")) != nullptr, 60000);
    QQuickItem* dialog = popup(QStringLiteral("identityChangedDialog"));
    const QString text = findItem(dialog, QStringLiteral("identityChangedText"))->property("text").toString();
    QCOMPARE(text, L("Beta may have been reinstalled or changed certificates. Confirm to reset the pinned fingerprint.",
                     "Beta 可能已重装或更换证书，确认后将重置加密指纹。"));
    QVERIFY(!QFileInfo::exists(inBeta("second.bin")));
    screenshot(QStringLiteral("identity-changed"));
    click(findItem(dialog, QStringLiteral("identityChangedConfirm")));
    QTRY_VERIFY_WITH_TIMEOUT(
        noteShows(L("Old trust cleared. Send again to establish trust.", "已清除旧信任，请重新发送以建立新信任。")),
        30000);
    QTRY_VERIFY(app().navigator()->topPopup() == nullptr);
    screenshot(QStringLiteral("trust-cleared"));

    // The next send pins the new certificate and completes.
    QVERIFY(!alphaSends(QStringLiteral("third.bin"), 64 << 10).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(inBeta("third.bin")).size(), qint64(64 << 10), 30000);
  }

  // Decline refuses it: nothing lands, Beta's send fails, no trust is kept.
  void anIncomingTransferIsDeclined() {
    const QString file = QDir(work()).filePath(QStringLiteral("unwanted.bin"));
    writeRandomFile(file, 128 << 10);
    const auto started = betaSends({file});
    QCOMPARE(started.first, 200);
    const QString sessionId = fromStd(started.second.value("sessionId", std::string()));
    QVERIFY(!sessionId.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(popup(QStringLiteral("receiveConfirmDialog")) != nullptr, 30000);
    QQuickItem* dialog = popup(QStringLiteral("receiveConfirmDialog"));
    QCOMPARE(findItem(dialog, QStringLiteral("receiveRowName"))->property("text").toString(),
             QStringLiteral("unwanted.bin"));
    screenshot(QStringLiteral("incoming-one"));
    click(findItem(dialog, QStringLiteral("receiveDecline")));
    QTRY_VERIFY_WITH_TIMEOUT(app().navigator()->topPopup() == nullptr, 30000);
    auto betaState = [&] {
      for (const Json& s : apiB("GET", QStringLiteral("/sessions")).second)
        if (s.value("sessionId", std::string()) == toStd(sessionId)) return fromStd(s.value("state", std::string()));
      return QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(betaState(), QStringLiteral("failed"), 30000);
    QVERIFY(!QFileInfo::exists(inAlpha(QStringLiteral("unwanted.bin"))));
    QTRY_VERIFY_WITH_TIMEOUT(stores().live().state().pendingReceives.isEmpty(), 30000);
  }

  void anIncomingTransferIsAcceptedWithTrust() {
    const QString src = QDir(work()).filePath(QStringLiteral("album"));
    writeRandomFile(src + QStringLiteral("/one.jpg"), 2 << 20);
    writeRandomFile(src + QStringLiteral("/two.jpg"), 1 << 20);
    const QString note = QDir(work()).filePath(QStringLiteral("notes.txt"));
    writeRandomFile(note, 4096);
    m_popupsSeen.clear();
    QCOMPARE(betaSends({src, note}).first, 200);

    QTRY_VERIFY_WITH_TIMEOUT(popup(QStringLiteral("receiveConfirmDialog")) != nullptr, 30000);
    QQuickItem* dialog = popup(QStringLiteral("receiveConfirmDialog"));
    // The title is in the dialog's header, the rest in its content.
    auto textOf = [&](const char* name) {
      QQuickItem* label = anywhere(QString::fromLatin1(name));
      return label ? label->property("text").toString() : QStringLiteral("<%1 not found>").arg(name);
    };
    QCOMPARE(textOf("receiveHeading"), L("3 files", "3 个文件"));
    QCOMPARE(textOf("receiveDeviceName"), QStringLiteral("Beta"));
    QCOMPARE(textOf("receiveTitle"), L("Incoming Transfer", "收到传输请求"));
    QTRY_VERIFY(shown(QStringLiteral("receiveRow_1")));
    QVERIFY(!shown(QStringLiteral("receiveRow_2")));  // the folder and the single file
    QQuickItem* trust = findItem(dialog, QStringLiteral("receiveTrustCheck"));
    QVERIFY(!trust->property("checked").toBool());
    click(trust);
    QTRY_VERIFY(trust->property("checked").toBool());
    screenshot(QStringLiteral("incoming"));
    click(findItem(dialog, QStringLiteral("receiveAccept")));

    QTRY_VERIFY_WITH_TIMEOUT(noteShows(L("Received", "接收成功")), 60000);
    QCOMPARE(QFileInfo(inAlpha(QStringLiteral("album/one.jpg"))).size(), qint64(2 << 20));
    QCOMPARE(QFileInfo(inAlpha(QStringLiteral("album/two.jpg"))).size(), qint64(1 << 20));
    QCOMPARE(QFileInfo(inAlpha(QStringLiteral("notes.txt"))).size(), qint64(4096));
    screenshot(QStringLiteral("received"));
    QCOMPARE(m_popupsSeen, QStringList{QStringLiteral("receiveConfirmDialog")});
  }

  // Beta is trusted now: its next send arrives without a question.
  void aTrustedSenderIsNotAsked() {
    const QString file = QDir(work()).filePath(QStringLiteral("again.bin"));
    writeRandomFile(file, 256 << 10);
    notes()->clear();
    m_popupsSeen.clear();
    QCOMPARE(betaSends({file}).first, 200);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(inAlpha(QStringLiteral("again.bin"))).size(), qint64(256 << 10), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(noteShows(L("Received", "接收成功")), 30000);
    QVERIFY2(m_popupsSeen.isEmpty(), qPrintable(m_popupsSeen.join(',')));
  }

  void aReceivedTextIsCopiedAndItsLinkOpens() {
    const QString text = QStringLiteral("Photos are up: https://example.com/album?id=7 see you");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QCOMPARE(apiB("POST", QStringLiteral("/send-text"),
                  Json{{"target", toStd(m_ipA + QStringLiteral(":53317"))}, {"text", toStd(text)}})
                 .first,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(noteShows(L("Text copied to clipboard", "文本已复制到剪贴板")), 30000);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
    QCOMPARE(notes()->actionText(), L("View details", "查看详情"));
    click(anywhere(QStringLiteral("noteAction")));
    QTRY_VERIFY(popup(QStringLiteral("receivedTextSheet")) != nullptr);
    QQuickItem* sheet = popup(QStringLiteral("receivedTextSheet"));
    QCOMPARE(findItem(sheet, QStringLiteral("receivedTextBody"))->property("text").toString(), text);
    QTRY_VERIFY(shown(QStringLiteral("receivedTextOpenLink")));
    screenshot(QStringLiteral("text-sheet"));
    click(findItem(sheet, QStringLiteral("receivedTextOpenLink")));
    QTRY_COMPARE(m_urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/album?id=7"))});
    QTRY_VERIFY(app().navigator()->topPopup() == nullptr);
  }

  void aCodeConnects() {
    const QString ownCode = fromStd(apiA("GET", QStringLiteral("/self")).second.value("ConnectCode", std::string()));
    const QString betaCode = fromStd(apiB("GET", QStringLiteral("/self")).second.value("ConnectCode", std::string()));
    QVERIFY(!ownCode.isEmpty() && !betaCode.isEmpty());
    click(item(QStringLiteral("connectCodeButton")));
    QTRY_VERIFY(popup(QStringLiteral("connectCodeSheet")) != nullptr);
    QQuickItem* sheet = popup(QStringLiteral("connectCodeSheet"));
    QQuickItem* qr = findItem(sheet, QStringLiteral("connectCodeQr"));
    QTRY_COMPARE(qr->property("status").toInt(), 1);  // Image.Ready
    QTRY_VERIFY(shown(QStringLiteral("connectCodeCopyLink")));
    screenshot(QStringLiteral("connect-code"));

    QQuickItem* field = findItem(sheet, QStringLiteral("connectCodeField"));
    click(field);
    typeText(ownCode);
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("connectCodeError")), 30000);
    QCOMPARE(findItem(sheet, QStringLiteral("connectCodeError"))->property("text").toString(),
             L("Cannot add your own device", "无法添加本设备"));
    QTRY_VERIFY(field->isEnabled());
    screenshot(QStringLiteral("connect-code-own"));

    field->setProperty("text", QString());
    click(field);
    typeText(betaCode);
    click(findItem(sheet, QStringLiteral("connectCodeSend")));
    QTRY_VERIFY_WITH_TIMEOUT(noteShows(L("Device connected and added to trusted list", "设备已连接并加入信任列表")),
                             30000);
    QTRY_VERIFY(app().navigator()->topPopup() == nullptr);
  }

  // Changed settings reach the running daemon through its /config routes
  // (a theme change among them sends nothing).
  void settingsReachTheDaemon() {
    auto config = [this] { return apiA("GET", QStringLiteral("/config")).second; };
    auto ownName = [this] {
      return fromStd(apiA("GET", QStringLiteral("/self")).second.value("DeviceName", std::string()));
    };
    QVERIFY(config().value("receiveConfirm", false));
    stores().settings().setThemeMode(ThemeMode::Dark);
    stores().settings().setReceiveConfirm(false);
    stores().settings().setIntegrityCheckEnabled(true);
    stores().settings().setCustomDeviceName(QStringLiteral("Alpha Desk"));
    QTRY_VERIFY_WITH_TIMEOUT(!config().value("receiveConfirm", true), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(config().value("integrityCheckEnabled", false), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(ownName(), QStringLiteral("Alpha Desk"), 30000);
    stores().settings().setThemeMode(ThemeMode::Light);

    // And back.
    stores().settings().setReceiveConfirm(true);
    QTRY_VERIFY_WITH_TIMEOUT(config().value("receiveConfirm", false), 30000);
  }
};

QTEST_MAIN(ReceiveE2E)
#include "receive_e2e.moc"
