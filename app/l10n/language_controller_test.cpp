/*
 * Checks how a language is chosen and how a running QML engine follows a change of it. The first
 * test is a table that calls resolveLanguage directly, without a controller. The second drives one
 * controller through a sequence of settings and system lists, where each step starts from the
 * state the previous one left, so its steps cannot be reordered freely.
 */
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "testsupport/test_main.h"
#include "l10n/language_controller.h"

using drovel::app::LanguageController;
using drovel::app::resolveLanguage;

class LanguageControllerTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test pairs this slot with resolvesTheLanguage by the _data suffix and runs that test once
  // per row. The column names must match the QFETCH names there.
  void resolvesTheLanguage_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("language");

    // "fr-FR" is skipped rather than ending the search, so the second entry decides.
    QTest::newRow("first supported preference wins") << "system" << QStringList{"fr-FR", "zh-Hant-TW"} << "zh";
    // The order of the list counts: "en-GB" is met before "zh-CN".
    QTest::newRow("English before Chinese") << "system" << QStringList{"de-DE", "en-GB", "zh-CN"} << "en";
    QTest::newRow("French only") << "system" << QStringList{"fr-FR"} << "en";
    QTest::newRow("no system languages") << "system" << QStringList{} << "en";
    QTest::newRow("POSIX name") << "system" << QStringList{"zh_CN"} << "zh";
    QTest::newRow("bare language") << "system" << QStringList{"zh"} << "zh";
    // QLocale reads "C" as a language of its own, neither English nor Chinese, so the English
    // fallback applies.
    QTest::newRow("C locale") << "system" << QStringList{"C"} << "en";
    // "iw" is the old code for Hebrew; it is skipped like other unsupported languages and "zh-HK"
    // is taken.
    QTest::newRow("deprecated code, not supported") << "system" << QStringList{"iw-IL", "zh-HK"} << "zh";
    QTest::newRow("forced English on Chinese system") << "en" << QStringList{"zh-CN"} << "en";
    QTest::newRow("forced Chinese on English system") << "zh" << QStringList{"en-US"} << "zh";
    QTest::newRow("forced Chinese without system list") << "zh" << QStringList{} << "zh";
    // "fr" is a real language code but not a forced value, so the list decides.
    QTest::newRow("unknown setting follows the system") << "fr" << QStringList{"zh-SG"} << "zh";
    QTest::newRow("empty setting follows the system") << "" << QStringList{"en-AU"} << "en";
    // "ZH" does not force Chinese; the result comes from "en-US".
    QTest::newRow("setting is case-sensitive") << "ZH" << QStringList{"en-US"} << "en";
  }

  void resolvesTheLanguage() {
    QFETCH(QString, setting);
    QFETCH(QStringList, preferred);
    QFETCH(QString, language);
    QCOMPARE(resolveLanguage(setting, preferred), language);
  }

  // The Chinese texts come from the translation built into the resources,
  // and every qsTr binding of the engine follows a change at run time.
  void switchesTheTextsAtRunTime() {
    QQmlEngine engine;
    QStringList system{QStringLiteral("en-US")};
    // The lambda captures `system` by reference, so a later assignment to the list is what the
    // next refresh() sees.
    LanguageController controller(&engine, [&] { return system; });
    QCOMPARE(controller.language(), QStringLiteral("en"));

    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQml
      QtObject {
          property string devices: qsTranslate("MainShell", "Devices")
          property string history: qsTranslate("MainShell", "History")
          property string settings: qsTranslate("MainShell", "Settings")
      })", QUrl());
    // Created while the language is English; the same object is kept throughout, so changed texts
    // prove that its bindings were evaluated again.
    std::unique_ptr<QObject> texts(component.create());
    QVERIFY2(texts, qPrintable(component.errorString()));
    QCOMPARE(texts->property("history").toString(), QStringLiteral("History"));

    // Attached after construction, so the signal sent by the constructor's own refresh is not
    // counted.
    QSignalSpy changed(&controller, &LanguageController::languageChanged);
    controller.setSetting(QStringLiteral("zh"));
    QCOMPARE(changed.count(), 1);
    QVERIFY(controller.chinese());
    QCOMPARE(texts->property("devices").toString(), QStringLiteral("设备"));
    QCOMPARE(texts->property("history").toString(), QStringLiteral("历史记录"));
    QCOMPARE(texts->property("settings").toString(), QStringLiteral("设置"));
    // A default-constructed QLocale takes the default locale, which shows that apply replaced that
    // too.
    QCOMPARE(QLocale().language(), QLocale::Chinese);

    // "system" with an English system: back to English.
    controller.setSetting(QStringLiteral("system"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(texts->property("history").toString(), QStringLiteral("History"));
    // Asks the application directly, without QML, to show that the Chinese translator is no longer
    // consulted.
    QCOMPARE(QCoreApplication::translate("MainShell", "History"), QStringLiteral("History"));

    // Another setting that resolves to the same language changes nothing.
    controller.setSetting(QStringLiteral("en"));
    QCOMPARE(changed.count(), 2);

    // The system's languages are asked again on refresh.
    controller.setSetting(QStringLiteral("system"));
    // Going back to "system" still resolved to "en" with the old list, so the third signal can
    // only come from refresh(). "fr-FR" is passed over for "zh-Hans-CN".
    system = {QStringLiteral("fr-FR"), QStringLiteral("zh-Hans-CN")};
    controller.refresh();
    QCOMPARE(changed.count(), 3);
    QCOMPARE(texts->property("settings").toString(), QStringLiteral("设置"));
  }
};

// The test class is declared in a .cpp file, so its moc output is included below by hand; the
// Q_OBJECT class would not link without it.
DROVEL_TEST_MAIN(LanguageControllerTest)
#include "language_controller_test.moc"
