// The settings tab's value labels, choice rows, device id, connection link,
// name and update dialog, in English and in Chinese (the app's translation
// file, installed as the program does).
#include <QtTest>

#include "pages/settings/settings_texts.h"
#include "testsupport/test_language.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

namespace {

using Lang = testing::TestLanguage;

// Flattens the rows to one string such as "0=Follow System, 1=Light, 2=Dark*", where the star
// marks the selected row. One comparison then covers order, values, labels and selection together.
QString labels(const QList<ChoiceRow>& rows) {
  QStringList out;
  for (const ChoiceRow& r : rows) out << r.value + "=" + r.label + (r.selected ? "*" : "");
  return out.join(", ");
}

}  // namespace

// Qt Test calls a slot once for every row that the slot of the same name plus _data adds, and
// QFETCH reads the row's columns by name and type. Slots that compare translated text create a
// TestLanguage before calling the function under test, because the translation is looked up during
// that call.
class SettingsTextsTest : public QObject {
  Q_OBJECT

 private slots:
  void valueLabels_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("label");
    // Every tuple carries a language and its six translated words; the body adds 11 rows for it,
    // so 22 in all.
    for (const auto& [lang, rename, overwrite, skip, dark, light, system] :
         {std::tuple{"en", "Auto Rename", "Overwrite", "Skip", "Dark", "Light", "Follow System"},
          std::tuple{"zh", "自动重命名", "覆盖", "跳过", "深色", "浅色", "跟随系统"}}) {
      // The language goes into the row name, which keeps "en rename" and "zh rename" apart in the
      // test output.
      auto row = [&](const char* name, const char* kind, const char* value, const char* label) {
        QTest::addRow("%s %s", lang, name) << lang << kind << value << QString::fromUtf8(label);
      };
      row("rename", "conflict", "rename", rename);
      row("overwrite", "conflict", "overwrite", overwrite);
      row("skip", "conflict", "skip", skip);
      // The capitals and the hyphen have to come back untouched, which shows that an unknown
      // strategy is neither normalised nor translated.
      row("unknown strategy verbatim", "conflict", "Keep-Both", "Keep-Both");
      // These numbers are cast straight to ThemeMode, so the rows also pin its numbering: 0
      // System, 1 Light, 2 Dark.
      row("dark", "theme", "2", dark);
      row("light", "theme", "1", light);
      row("system", "theme", "0", system);
      // The two language names are expected to be identical under both translations, unlike the
      // fallback text below.
      row("zh", "language", "zh", "中文");
      row("en", "language", "en", "English");
      row("system language", "language", "system", system);
      row("other language", "language", "fr", system);
    }
  }
  void valueLabels() {
    QFETCH(QString, lang);
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, label);
    Lang l(lang);
    // A row's kind must match one of these three words exactly for its label to be compared.
    if (kind == "conflict") QCOMPARE(conflictStrategyLabel(value), label);
    if (kind == "theme") QCOMPARE(themeModeLabel(static_cast<ThemeMode>(value.toInt())), label);
    if (kind == "language") QCOMPARE(languageLabel(value), label);
  }

  void choiceRows_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("rows");
    QTest::newRow("conflict, skip") << "en" << "conflict" << "skip"
                                    << "rename=Auto Rename, overwrite=Overwrite, skip=Skip*";
    QTest::newRow("conflict, unknown: none selected")
        << "en" << "conflict" << "ask" << "rename=Auto Rename, overwrite=Overwrite, skip=Skip";
    QTest::newRow("theme, dark") << "en" << "theme" << "2" << "0=Follow System, 1=Light, 2=Dark*";
    QTest::newRow("language, zh") << "en" << "language" << "zh" << "system=Follow System, zh=中文*, en=English";
    // Languages have a fallback row, so "fr" puts the star on system; conflict strategies have
    // none, so "ask" above leaves every row without a star.
    QTest::newRow("language, other: follow system")
        << "en" << "language" << "fr" << "system=Follow System*, zh=中文, en=English";
    QTest::newRow("中文 theme") << "zh" << "theme" << "0" << "0=跟随系统*, 1=浅色, 2=深色";
    QTest::newRow("中文 conflict") << "zh" << "conflict" << "rename" << "rename=自动重命名*, overwrite=覆盖, skip=跳过";
  }
  void choiceRows() {
    QFETCH(QString, lang);
    QFETCH(QString, dialog);
    QFETCH(QString, current);
    QFETCH(QString, rows);
    Lang l(lang);
    if (dialog == "conflict") QCOMPARE(labels(conflictStrategyChoices(current)), rows);
    if (dialog == "theme") QCOMPARE(labels(themeModeChoices(static_cast<ThemeMode>(current.toInt()))), rows);
    if (dialog == "language") QCOMPARE(labels(languageChoices(current)), rows);
  }

  void deviceId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("shown");
    // 16 characters is the longest id shown whole; one more is enough to trigger the cut.
    QTest::newRow("16 whole") << "0123456789abcdef" << "0123456789abcdef";
    QTest::newRow("17 cut") << "0123456789abcdefX" << "0123456789abcdef...";
    QTest::newRow("32 cut") << "0123456789abcdef0123456789abcdef" << "0123456789abcdef...";
    QTest::newRow("empty") << "" << "";
  }
  void deviceId() {
    QFETCH(QString, id);
    QFETCH(QString, shown);
    QCOMPARE(shortDeviceId(id), shown);
  }

  // A name of three spaces trims to nothing and gives way to the daemon's, while " Mine " is kept
  // but loses its outer spaces. With both names empty the result is empty, so a caller has to cope
  // with that.
  void connectionLinkAndName() {
    QCOMPARE(connectionLink(QString()), QStringLiteral("drovel://"));
    QCOMPARE(connectionLink(QStringLiteral("AB12CD")), QStringLiteral("drovel://AB12CD"));
    QCOMPARE(deviceNameText(QStringLiteral("   "), QStringLiteral("Laptop")), QStringLiteral("Laptop"));
    QCOMPARE(deviceNameText(QStringLiteral(" Mine "), QStringLiteral("Laptop")), QStringLiteral("Mine"));
    QCOMPARE(deviceNameText(QString(), QString()), QString());
  }

  void updateDialog_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("download");
    QTest::newRow("failed") << "en" << "" << "" << true << "Check failed, please try again later"
                            << "Current Version: v1.0.0" << "Close" << false;
    // This row and the next differ only in the address: the title stays the same, while the button
    // changes from Download to Close.
    QTest::newRow("newer with address") << "en" << "1.2.0" << "https://x/dl" << false << "New version v1.2.0 available"
                                        << "Current Version: v1.0.0" << "Download" << true;
    QTest::newRow("newer without address") << "en" << "1.2.0" << "" << false << "New version v1.2.0 available"
                                           << "Current Version: v1.0.0" << "Close" << false;
    // An address alone does not offer a download; the latest version must also be newer than the
    // installed one.
    QTest::newRow("same") << "en" << "1.0.0" << "https://x/dl" << false << "Up to date"
                          << "Current Version: v1.0.0" << "Close" << false;
    QTest::newRow("中文 failed") << "zh" << "" << "" << true << "检查失败，请稍后重试" << "当前版本: v1.0.0" << "关闭"
                                << false;
    QTest::newRow("中文 newer") << "zh" << "1.1" << "https://x/dl" << false << "有新版本 v1.1 可用"
                               << "当前版本: v1.0.0" << "前往下载" << true;
    // Versions of unequal length are compared too: "1.0" counts as equal to the installed "1.0.0",
    // and "1.1" in the row above as newer.
    QTest::newRow("中文 same") << "zh" << "1.0" << "" << false << "已是最新版本" << "当前版本: v1.0.0" << "关闭" << false;
  }
  void updateDialog() {
    QFETCH(QString, lang);
    QFETCH(QString, latest);
    QFETCH(QString, url);
    QFETCH(bool, failed);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QString, button);
    QFETCH(bool, download);
    Lang l(lang);
    // The members are filled by position, so these values must follow the declaration order of
    // UpdateInfo. The installed version is 1.0.0 for every row.
    const UpdateInfo info{QStringLiteral("1.0.0"), latest, url, true, failed};
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    QCOMPARE(updateResultView(info), (UpdateResultView{title, body, button, download}));
  }
};

// The .moc include that follows supplies the meta-object code of a Q_OBJECT class defined in a
// .cpp file; without it the program does not link.
DROVEL_TEST_GUILESS_MAIN(SettingsTextsTest)
#include "settings_texts_test.moc"
