// Settings on a real INI file in a temporary folder.
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport/test_main.h"
#include "providers/settings_provider.h"

using namespace drovel::app;

namespace {

// Gives one field as text, so that a single table of strings can check fields of different types.
// A name not listed gives "?", so a misspelt row fails instead of passing unnoticed.
QString field(const AppSettings& s, const QString& name) {
  if (name == "loaded") return s.loaded ? "true" : "false";
  if (name == "themeMode") return QString::number(static_cast<int>(s.themeMode));
  if (name == "conflictStrategy") return s.conflictStrategy;
  if (name == "receiveConfirm") return s.receiveConfirm ? "true" : "false";
  if (name == "downloadDir") return s.downloadDir;
  if (name == "tls") return s.tlsEncryptionEnabled ? "true" : "false";
  if (name == "integrity") return s.integrityCheckEnabled ? "true" : "false";
  if (name == "autoSave") return s.autoSaveMediaToPhotos ? "true" : "false";
  if (name == "customDeviceName") return s.customDeviceName;
  if (name == "locale") return s.locale;
  return "?";
}

// Replaces the file's content. The folder must already exist, which init() sees to; the data is
// flushed when f is closed at the end of the scope.
void writeFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}


}  // namespace

// The tests share one temporary folder and one path inside it. They stay independent because
// init() empties that folder.
class SettingsTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  QString ini() const { return m_dir.filePath("Drovel/app.ini"); }

 private slots:
  // QTest calls this before each test function and before each row of a table. Removing the whole
  // folder also clears the directory that unreadableStoreKeepsDefaults() puts in the file's place.
  void init() {
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.filePath("Drovel"));
  }

  void defaultPaths() {
    // Under the test's own XDG folders.
    QCOMPARE(PreferenceStore::defaultPath(),
             QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Drovel/app.ini");
#ifndef Q_OS_WIN
    // Left out on Windows, where the folder comes from the USERPROFILE variable instead of
    // QStandardPaths.
    QCOMPARE(platformDefaultDownloadDir(), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
#endif
  }

  void load_data() {
    // The column is a QByteArray, so the rows wrap their content explicitly; a bare literal would
    // be stored as a QString and not match the column's type.
    QTest::addColumn<QByteArray>("content");  // "<none>": no file at all
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Worked out at run time, since the default folder depends on the machine and the user.
    const QString def = platformDefaultDownloadDir();
    QTest::newRow("first start loaded") << QByteArray("<none>") << "loaded" << "true";
    QTest::newRow("first start folder") << QByteArray("<none>") << "downloadDir" << def;
    QTest::newRow("first start strategy") << QByteArray("<none>") << "conflictStrategy" << "rename";
    QTest::newRow("first start confirm") << QByteArray("<none>") << "receiveConfirm" << "true";
    // The quotes keep the outer blanks in the value, so it is load() that has to trim them.
    QTest::newRow("custom folder trimmed")
        << QByteArray("[General]\ndownloadDirIsCustom=true\ndownloadDir=\"  /data/in  \"\n") << "downloadDir" << "/data/in";
    // The token is not taken for a folder name even when the custom flag is set, and a flag
    // without any folder also leads to the default.
    QTest::newRow("custom with token") << QByteArray("[General]\ndownloadDirIsCustom=true\ndownloadDir=downloads\n") << "downloadDir" << def;
    QTest::newRow("custom without folder") << QByteArray("[General]\ndownloadDirIsCustom=true\n") << "downloadDir" << def;
    QTest::newRow("not custom ignores folder") << QByteArray("[General]\ndownloadDir=/data/in\n") << "downloadDir" << def;
    // The quotes make the comma part of the text. Without them the value would read as a list, as
    // in "list where text" below.
    QTest::newRow("comma in folder") << QByteArray("[General]\ndownloadDirIsCustom=true\ndownloadDir=\"/d/a, b\"\n") << "downloadDir" << "/d/a, b";
    QTest::newRow("tls false reads true") << QByteArray("[General]\ntlsEncryptionEnabled=false\n") << "tls" << "true";
    QTest::newRow("theme dark") << QByteArray("[General]\nthemeMode=2\n") << "themeMode" << "2";
    // 7 is a number but no theme, and "dark" in the next row is no number. Both end as 0, the
    // system theme.
    QTest::newRow("theme out of range") << QByteArray("[General]\nthemeMode=7\n") << "themeMode" << "0";
    QTest::newRow("theme mistyped") << QByteArray("[General]\nthemeMode=dark\n") << "themeMode" << "0";
    QTest::newRow("bool mistyped") << QByteArray("[General]\nreceiveConfirm=maybe\n") << "receiveConfirm" << "true";
    QTest::newRow("bool false") << QByteArray("[General]\nreceiveConfirm=false\n") << "receiveConfirm" << "false";
    QTest::newRow("integrity on") << QByteArray("[General]\nintegrityCheckEnabled=true\n") << "integrity" << "true";
    // A list is not a text, so the key reads as missing and the default strategy applies.
    QTest::newRow("list where text") << QByteArray("[General]\nconflictStrategy=skip, overwrite\n") << "conflictStrategy" << "rename";
    QTest::newRow("strategy skip") << QByteArray("[General]\nconflictStrategy=skip\n") << "conflictStrategy" << "skip";
    QTest::newRow("kept flag") << QByteArray("[General]\nautoSaveMediaToPhotos=true\n") << "autoSave" << "true";
    QTest::newRow("locale zh") << QByteArray("[General]\nlocale=zh\n") << "locale" << "zh";
    QTest::newRow("name") << QByteArray("[General]\ncustomDeviceName=Desk\n") << "customDeviceName" << "Desk";
  }

  void load() {
    QFETCH(QByteArray, content);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    if (content != "<none>") writeFile(ini(), content);
    PreferenceStore store(ini());
    SettingsNotifier n(store);
    QCOMPARE(field(n.value(), name), expected);
  }

  void defaultFolderIsWrittenAsToken() {
    writeFile(ini(), "[General]\ndownloadDir=/data/in\nlocale=en\n");
    {
      // The inner scope ends the first store and notifier before the file is opened again, so the
      // checks below see what was really saved.
      PreferenceStore store(ini());
      SettingsNotifier n(store);
    }
    PreferenceStore again(ini());
    // The path without the custom flag was replaced by the token, although no setter ran. The
    // locale is unchanged, because loading writes just that one key.
    QCOMPARE(again.text("downloadDir"), std::optional<QString>("downloads"));
    QCOMPARE(again.text("locale"), std::optional<QString>("en"));
  }

  void unreadableStoreKeepsDefaults() {
    // mkpath() creates every part of the path as a directory, app.ini included, so the store
    // exists but cannot be read as a file.
    QDir().mkpath(ini());  // a folder where the file should be
    PreferenceStore store(ini());
    SettingsNotifier n(store);
    QVERIFY(!n.value().loaded);
    QCOMPARE(n.value(), AppSettings{});
  }

  // The first setter must not put defaults over what the store holds.
  void setterRightAfterStartKeepsStoredSettings() {
    // Each value differs from its default, so a setting lost on the way would show. The custom
    // flag must be there too, or loading would replace the folder by the token.
    writeFile(ini(),
              "[General]\nthemeMode=2\nconflictStrategy=overwrite\nreceiveConfirm=false\ndownloadDirIsCustom=true\n"
              "downloadDir=/data/in\nintegrityCheckEnabled=true\ncustomDeviceName=Desk\nlocale=zh\ndeleteAfterImport=true\n");
    {
      PreferenceStore store(ini());
      SettingsNotifier n(store);
      // This one call saves every setting, so the others survive only because the constructor has
      // already loaded them.
      n.setLocale("en");
    }
    PreferenceStore store(ini());
    SettingsNotifier n(store);
    const AppSettings& s = n.value();
    QCOMPARE(s.locale, QStringLiteral("en"));
    QCOMPARE(s.themeMode, ThemeMode::Dark);
    QCOMPARE(s.conflictStrategy, QStringLiteral("overwrite"));
    QCOMPARE(s.receiveConfirm, false);
    QCOMPARE(s.downloadDir, QStringLiteral("/data/in"));
    QCOMPARE(s.integrityCheckEnabled, true);
    QCOMPARE(s.customDeviceName, QStringLiteral("Desk"));
    // No setter exists for this field. It survives because copyWith() starts from a copy of the
    // whole record.
    QCOMPARE(s.deleteAfterImport, true);
  }

  void settersStore() {
    // Starts from a stored false to show that saving turns it into true.
    writeFile(ini(), "[General]\ntlsEncryptionEnabled=false\n");
    {
      PreferenceStore store(ini());
      SettingsNotifier n(store);
      n.setThemeMode(ThemeMode::Light);
      n.setCustomDeviceName("  My Desk  ");
      QCOMPARE(n.value().customDeviceName, QStringLiteral("My Desk"));
      // The comma must come back as part of one text, not as a list. This is checked in the store
      // and again through a new notifier.
      n.setDownloadDir("/data/x, y");
      n.setConflictStrategy("skip");
      n.setReceiveConfirm(false);
      n.setIntegrityCheckEnabled(true);
    }
    PreferenceStore s(ini());
    QCOMPARE(s.integer("themeMode"), std::optional<qint64>(1));
    QCOMPARE(s.text("customDeviceName"), std::optional<QString>("My Desk"));
    QCOMPARE(s.boolean("tlsEncryptionEnabled"), std::optional<bool>(true));
    QCOMPARE(s.boolean("downloadDirIsCustom"), std::optional<bool>(true));
    QCOMPARE(s.text("downloadDir"), std::optional<QString>("/data/x, y"));
    QCOMPARE(s.text("conflictStrategy"), std::optional<QString>("skip"));
    QCOMPARE(s.boolean("receiveConfirm"), std::optional<bool>(false));
    QCOMPARE(s.boolean("integrityCheckEnabled"), std::optional<bool>(true));
    {
      PreferenceStore store(ini());
      SettingsNotifier n(store);
      QCOMPARE(n.value().downloadDir, QStringLiteral("/data/x, y"));
      // Blanks are trimmed to an empty name. It is stored as an empty text, so the key is present
      // and not missing.
      n.setCustomDeviceName("   ");
    }
    QCOMPARE(PreferenceStore(ini()).text("customDeviceName"), std::optional<QString>(""));
  }

  void notifiesOnlyRealChanges() {
    PreferenceStore store(ini());
    SettingsNotifier n(store);
    QSignalSpy theme(&n, &SettingsNotifier::themeModeChanged);
    QSignalSpy locale(&n, &SettingsNotifier::localeChanged);
    QSignalSpy any(&n, &SettingsNotifier::changed);
    // Both values equal the defaults, so the new record equals the old one and no signal is sent.
    n.setThemeMode(ThemeMode::System);
    n.setLocale("system");
    QCOMPARE(theme.count() + locale.count() + any.count(), 0);
    // This field has no signal of its own, so changed() alone reports it.
    n.setReceiveConfirm(false);
    QCOMPARE(any.count(), 1);
    QCOMPARE(theme.count() + locale.count(), 0);
    n.setThemeModeIndex(2);
    n.setLocale("zh");
    n.setThemeModeIndex(9);  // not a theme: ignored
    QCOMPARE(theme.count(), 1);
    QCOMPARE(locale.count(), 1);
    // Reads through the meta-object, as QML would, which also checks the property declarations.
    // The theme is still 2, so the index 9 had no effect.
    QCOMPARE(n.property("themeMode").toInt(), 2);
    QCOMPARE(n.property("locale").toString(), QStringLiteral("zh"));
  }
};

DROVEL_TEST_GUILESS_MAIN(SettingsTest)
#include "settings_provider_test.moc"
