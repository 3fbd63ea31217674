// The about page's rows and texts, and the feedback address rules.
#include <QSysInfo>
#include <QtTest>

#include "pages/about/about_view.h"
#include "testsupport/test_language.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

using Lang = testing::TestLanguage;

// Both titles are set and differ, so a test can tell which language was picked. The other texts
// default to empty, and align and the address are left for the caller.
ConfigItem item(const char* type, const char* icon = "", const char* subtitle = "", const char* value = "") {
  ConfigItem i;
  i.type = QString::fromUtf8(type);
  i.icon = QString::fromUtf8(icon);
  i.title = QStringLiteral("标题");
  i.titleEn = QStringLiteral("Title");
  i.subtitle = QString::fromUtf8(subtitle);
  i.value = QString::fromUtf8(value);
  return i;
}

}  // namespace

// The functions under test take plain values, so configurations are built by hand here, with no
// store, model or navigator.
class AboutViewTest : public QObject {
  Q_OBJECT

 private slots:
  void itemRows_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("iconName");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("shownSubtitle");
    QTest::addColumn<QString>("trailing");
    QTest::addColumn<bool>("tappable");
    QTest::newRow("link GitHub") << "link" << "GitHub" << "repo" << "" << "code" << "repo" << "chevron" << true;
    QTest::newRow("link no subtitle") << "link" << "web" << "" << "" << "language" << "" << "chevron" << true;
    // The empty icon counts as "feedback", which the table turns into "bug_report". The copy row
    // with an empty icon below gets "link" instead.
    QTest::newRow("feedback, empty icon") << "feedback" << "" << "mail us" << "" << "bug_report" << "mail us"
                                          << "chevron" << true;
    QTest::newRow("feedback, mail icon") << "feedback" << "MAIL" << "" << "" << "mail" << "" << "chevron" << true;
    QTest::newRow("copy value") << "copy" << "wechat" << "id" << "v" << "chat_bubble" << "id" << "copy" << true;
    QTest::newRow("copy subtitle only") << "copy" << "" << "id" << "" << "link" << "id" << "copy" << true;
    // With neither value nor subtitle the copy mark stays, but the row cannot be tapped.
    QTest::newRow("copy nothing") << "copy" << "" << "" << "" << "link" << "" << "copy" << false;
    // The item has a subtitle, and the empty expected one proves that a text row drops it.
    QTest::newRow("text") << "text" << "star" << "hidden" << "" << "star_border" << "" << "" << false;
    // The type is unknown but the icon is still looked up by name: "X" becomes "x" and gives
    // "alternate_email".
    QTest::newRow("unknown type") << "video" << "X" << "hidden" << "" << "alternate_email" << "" << "" << false;
    QTest::newRow("text, empty icon") << "text" << "" << "" << "" << "link" << "" << "" << false;
  }
  void itemRows() {
    QFETCH(QString, type);
    QFETCH(QString, iconName);
    QFETCH(QString, subtitle);
    QFETCH(QString, value);
    QFETCH(QString, icon);
    QFETCH(QString, shownSubtitle);
    QFETCH(QString, trailing);
    QFETCH(bool, tappable);
    // The byte arrays made by toUtf8() last until the end of this statement, so their pointers are
    // still good when item() copies the texts.
    const AboutItemRow row = aboutItemRow(
        item(type.toUtf8().constData(), iconName.toUtf8().constData(), subtitle.toUtf8().constData(),
             value.toUtf8().constData()),
        QStringLiteral("en"));
    QCOMPARE(row.icon, icon);
    QCOMPARE(row.title, QStringLiteral("Title"));
    QCOMPARE(row.subtitle, shownSubtitle);
    QCOMPARE(row.trailing, trailing);
    QCOMPARE(row.tappable, tappable);
  }

  void icons_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("icon");
    // Mixed spellings such as "Mail" and "RATE" check the lower-casing; "anything" and the empty
    // name check the fallback.
    const std::pair<const char*, const char*> rows[] = {
        {"email", "mail"},      {"Mail", "mail"},          {"web", "language"},         {"Website", "language"},
        {"github", "code"},     {"code", "code"},          {"twitter", "alternate_email"}, {"x", "alternate_email"},
        {"feedback", "bug_report"}, {"bug", "bug_report"}, {"privacy", "privacy_tip"},  {"terms", "description"},
        {"description", "description"}, {"coffee", "local_cafe"}, {"donate", "local_cafe"}, {"wechat", "chat_bubble"},
        {"chat", "chat_bubble"}, {"weibo", "public"},      {"social", "public"},         {"star", "star_border"},
        {"RATE", "star_border"}, {"anything", "link"},     {"", "link"}};
    // The name is passed as an argument because addRow() reads its first parameter as a printf
    // format.
    for (const auto& [name, icon] : rows) QTest::addRow("%s", name) << name << icon;
  }
  void icons() {
    QFETCH(QString, name);
    QFETCH(QString, icon);
    // The type is "link", so the empty name is not taken for a feedback item and falls back to
    // "link".
    QCOMPARE(aboutItemIcon(name, QStringLiteral("link")), icon);
  }

  void page() {
    Lang l("en");
    RemoteConfig c;
    QCOMPARE(aboutView(c, "en").appName, QStringLiteral("Drovel"));
    // The version is written out here and in other checks, so they must change along with
    // build_info::kVersion.
    QCOMPARE(aboutView(c, "en").version, QStringLiteral("v1.0.0"));
    QVERIFY(aboutView(c, "en").loading);
    QVERIFY(aboutView(c, "en").tagline.isEmpty());

    c.about.tagline = QStringLiteral("局域网传文件");
    c.latestVersion = QStringLiteral("1.1");
    c.announcement = QStringLiteral("News");
    // The view is a snapshot: later changes to c do not reach v until aboutView() is called again.
    AboutView v = aboutView(c, "en");
    QCOMPARE(v.tagline, QStringLiteral("局域网传文件"));  // only a Chinese one
    QVERIFY(v.showUpdate);
    QCOMPARE(v.updateText, QStringLiteral("v1.1 available"));
    QCOMPARE(v.announcement, QStringLiteral("News"));
    QVERIFY(v.loading);  // still no sections

    ConfigSection centred;
    centred.title = QStringLiteral("仅中文");
    ConfigItem link = item("link", "github");
    // As the only item of its section, this alignment overrides the link type: the title moves to
    // centredText and no row is made.
    link.align = QStringLiteral("center");
    centred.items = {link};
    ConfigSection plain;
    // Only the English title is set, the reverse of the section above, so that the fallback is
    // tested in both directions.
    plain.titleEn = QStringLiteral("More");
    plain.items = {item("link"), item("text")};
    c.sections = {centred, plain};
    v = aboutView(c, "en");
    QVERIFY(!v.loading);
    QCOMPARE(v.sections.size(), 2);
    QCOMPARE(v.sections[0].title, QStringLiteral("仅中文"));  // only a Chinese title: shown
    QVERIFY(v.sections[0].centred);
    QCOMPARE(v.sections[0].centredText, QStringLiteral("Title"));
    QVERIFY(v.sections[0].rows.isEmpty());
    QCOMPARE(v.sections[1].title, QStringLiteral("More"));
    QCOMPARE(v.sections[1].rows.size(), 2);

    // The update text comes from the translation and the titles from the argument, so the test
    // language and the "zh" passed below must agree.
    Lang zh("zh");
    const AboutView z = aboutView(c, "zh");
    QCOMPARE(z.updateText, QStringLiteral("新版本 v1.1 可用"));
    QCOMPARE(z.sections[0].centredText, QStringLiteral("标题"));
    // With no Chinese title the English one is shown rather than an empty heading.
    QCOMPARE(z.sections[1].title, QStringLiteral("More"));
  }

  void updateCard_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("shown");
    QTest::newRow("1.0.1") << "1.0.1" << true;
    // Two parts are enough to be newer: 1.1 comes after 1.0.0, whereas 1.0 below equals it.
    QTest::newRow("1.1") << "1.1" << true;
    QTest::newRow("1.0.0") << "1.0.0" << false;
    QTest::newRow("1.0") << "1.0" << false;
  }
  void updateCard() {
    QFETCH(QString, latest);
    QFETCH(bool, shown);
    // No sections are set, since the card depends on the version alone.
    RemoteConfig c;
    c.latestVersion = latest;
    QCOMPARE(aboutView(c, "en").showUpdate, shown);
  }

  void feedbackSubjectText() {
    const QString subject = feedbackSubject();
#ifdef Q_OS_WIN
    const QString os = QStringLiteral("windows");
#else
    const QString os = QSysInfo::kernelType().toLower();
#endif
    // The system part is worked out at run time, as it differs from one machine to the next.
    QCOMPARE(subject, QStringLiteral("[Drovel Feedback] v1.0.0 / ") + os + " " + QSysInfo::productVersion());
  }

  void feedbackAddress_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("mail");  // "" = copied instead
    // The encoded form of the fixed subject used below: "[" becomes %5B, "]" becomes %5D and a
    // blank becomes %20.
    const QString subject = QStringLiteral("?subject=%5BDrovel%20Feedback%5D%20v1.0.0");
    QTest::newRow("bare") << "team@example.org" << "mailto:team@example.org" + subject;
    QTest::newRow("one mailto") << "mailto:team@example.org" << "mailto:team@example.org" + subject;
    QTest::newRow("cc added") << "a@b.c?cc=x@evil.example" << "";
    QTest::newRow("headers") << "mailto:a@b.c&body=hi" << "";
    QTest::newRow("fragment") << "a@b.c#x" << "";
    QTest::newRow("path") << "a@b.c/x" << "";
    // It has a single literal "@" and passes the count; the "%" is what rules it out.
    QTest::newRow("percent") << "a%40b@c.d" << "";
    QTest::newRow("blank") << "a b@c.d" << "";
    QTest::newRow("line end") << "a@b.c\nbcc: x@y.z" << "";
    QTest::newRow("no @") << "team.example.org" << "";
    QTest::newRow("two @") << "a@b@c" << "";
    // The "@" count is right here too, but it stands at index 0 with nothing before it.
    QTest::newRow("empty local part") << "@example.org" << "";
  }
  void feedbackAddress() {
    QFETCH(QString, url);
    QFETCH(QString, mail);
    // The same two steps, in the same order, as AboutModel::sendFeedback().
    const auto built = feedbackMailUrl(bareFeedbackAddress(url), QStringLiteral("[Drovel Feedback] v1.0.0"));
    // No link is compared as an empty text, which is what the table holds for refused addresses.
    QCOMPARE(built ? built->toString(QUrl::FullyEncoded) : QString(), mail);
  }

  void fullSubjectEncoded() {
    // A made-up system name keeps the expected text the same everywhere. It also brings in a "/",
    // which must come out as %2F.
    const auto built = feedbackMailUrl(QStringLiteral("a@b.c"), QStringLiteral("[Drovel Feedback] v1.0.0 / linux 6.1"));
    QVERIFY(built);
    QCOMPARE(built->toString(QUrl::FullyEncoded),
             QStringLiteral("mailto:a@b.c?subject=%5BDrovel%20Feedback%5D%20v1.0.0%20%2F%20linux%206.1"));
    // The subject belongs to the query, so the path is still the bare address.
    QCOMPARE(built->path(), QStringLiteral("a@b.c"));
  }
};

DROVEL_TEST_GUILESS_MAIN(AboutViewTest)
#include "about_view_test.moc"
