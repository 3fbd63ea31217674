#pragma once
#include "utils/theme_mode.h"
// The user's settings: the AppSettings record and SettingsNotifier, the
// store that owns it.
//
// The notifier reads the preference store synchronously when it is made,
// so the first record anyone sees is already the stored one (`loaded`
// true). `loaded` stays false only when the store exists but cannot be
// read; then the defaults are shown and nothing is forwarded to the daemon.
// (Reading later, in the background, let a setter that ran first save the
// defaults over every stored setting.)
//
// Store keys and forms: "themeMode" (0 system, 1 light, 2 dark),
// "conflictStrategy", "receiveConfirm", "downloadDir" with
// "downloadDirIsCustom" (while false, "downloadDir" holds "downloads",
// which stands for the platform's download folder), "tlsEncryptionEnabled"
// (always true), "integrityCheckEnabled", "autoSaveMediaToPhotos",
// "deleteAfterImport", "customDeviceName" (trimmed), "locale" ("system",
// "en", "zh"). A stored value of the wrong type, or a theme index other
// than 0, 1, 2, reads as missing.
#include <QObject>
#include <QString>
#include <optional>

#include "providers/preference_store.h"

namespace drovel::app {


// The platform's download folder: the user's Downloads folder
// (QStandardPaths::DownloadLocation) on Linux; "%USERPROFILE%\Downloads"
// (".\Downloads" when unset) on Windows.
QString platformDefaultDownloadDir();

// Turns a stored download folder into the folder to look in; on the
// desktop the path itself.
QString resolveMobileDownloadDir(const QString& path);

struct AppSettings {
  bool loaded = false;
  ThemeMode themeMode = ThemeMode::System;
  QString conflictStrategy = QStringLiteral("rename");
  bool receiveConfirm = true;
  QString downloadDir = platformDefaultDownloadDir();
  bool tlsEncryptionEnabled = true;
  bool integrityCheckEnabled = false;
  bool autoSaveMediaToPhotos = false;
  bool deleteAfterImport = false;
  QString customDeviceName;
  QString locale = QStringLiteral("system");

  struct Changes {
    std::optional<ThemeMode> themeMode;
    std::optional<QString> conflictStrategy;
    std::optional<bool> receiveConfirm;
    std::optional<QString> downloadDir;
    std::optional<bool> integrityCheckEnabled;
    std::optional<QString> customDeviceName;
    std::optional<QString> locale;
  };
  // loaded, autoSaveMediaToPhotos and deleteAfterImport are kept;
  // tlsEncryptionEnabled is always true.
  AppSettings copyWith(const Changes& c) const;
  bool operator==(const AppSettings&) const = default;
};

class SettingsNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(int themeMode READ themeModeIndex WRITE setThemeModeIndex NOTIFY themeModeChanged)
  Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
  Q_PROPERTY(QString conflictStrategy READ conflictStrategy WRITE setConflictStrategy NOTIFY changed)
  Q_PROPERTY(bool receiveConfirm READ receiveConfirm WRITE setReceiveConfirm NOTIFY changed)
  Q_PROPERTY(QString downloadDir READ downloadDir WRITE setDownloadDir NOTIFY changed)
  Q_PROPERTY(bool integrityCheckEnabled READ integrityCheckEnabled WRITE setIntegrityCheckEnabled NOTIFY changed)
  Q_PROPERTY(QString customDeviceName READ customDeviceName WRITE setCustomDeviceName NOTIFY changed)

 public:
  // Reads the store at once. The store must outlive the notifier.
  explicit SettingsNotifier(PreferenceStore& store, QObject* parent = nullptr);

  const AppSettings& value() const { return m_value; }

  bool loaded() const { return m_value.loaded; }
  int themeModeIndex() const { return static_cast<int>(m_value.themeMode); }
  QString locale() const { return m_value.locale; }
  QString conflictStrategy() const { return m_value.conflictStrategy; }
  bool receiveConfirm() const { return m_value.receiveConfirm; }
  QString downloadDir() const { return m_value.downloadDir; }
  bool integrityCheckEnabled() const { return m_value.integrityCheckEnabled; }
  QString customDeviceName() const { return m_value.customDeviceName; }

  // Each publishes the record with one field replaced, then writes every
  // setting to the store; write failures are not reported.
  void setThemeMode(ThemeMode mode);
  Q_INVOKABLE void setThemeModeIndex(int index);
  Q_INVOKABLE void setConflictStrategy(const QString& strategy);
  Q_INVOKABLE void setReceiveConfirm(bool enabled);
  Q_INVOKABLE void setIntegrityCheckEnabled(bool enabled);
  // Also marks the folder as the user's own choice ("downloadDirIsCustom").
  Q_INVOKABLE void setDownloadDir(const QString& dir);
  // Trimmed; "" means no custom name.
  Q_INVOKABLE void setCustomDeviceName(const QString& name);
  Q_INVOKABLE void setLocale(const QString& locale);

 signals:
  // The whole record was replaced by a different one.
  void changed(const drovel::app::AppSettings& settings);
  // Only when that field really changed.
  void themeModeChanged();
  void localeChanged();

 private:
  void load();
  void publish(const AppSettings& next);
  void save();

  PreferenceStore& m_store;
  AppSettings m_value;
};

}  // namespace drovel::app
