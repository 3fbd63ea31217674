/*
 * Loads the settings from the preference store and writes them back. A setter copies the current
 * record with one field replaced through copyWith() and passes it to publish(), which swaps the
 * record, emits the signals and calls save(). load() runs once, from the constructor, and sets
 * m_value directly without signals. The download folder depends on two keys, so setDownloadDir()
 * has a further write of its own.
 */
#include "providers/settings_provider.h"

#include <QDir>
#include <QStandardPaths>

namespace drovel::app {

namespace {

// These names are the stored form. With a changed spelling, load() would miss the value already
// saved and use the default.
const QString kThemeMode = QStringLiteral("themeMode");
const QString kConflictStrategy = QStringLiteral("conflictStrategy");
const QString kReceiveConfirm = QStringLiteral("receiveConfirm");
const QString kDownloadDir = QStringLiteral("downloadDir");
const QString kDownloadDirIsCustom = QStringLiteral("downloadDirIsCustom");
const QString kTls = QStringLiteral("tlsEncryptionEnabled");
const QString kIntegrity = QStringLiteral("integrityCheckEnabled");
const QString kAutoSave = QStringLiteral("autoSaveMediaToPhotos");
const QString kDeleteAfterImport = QStringLiteral("deleteAfterImport");
const QString kCustomDeviceName = QStringLiteral("customDeviceName");
const QString kLocale = QStringLiteral("locale");

// "downloads" in the store stands for the platform's default folder.
const QString kDefaultDirToken = QStringLiteral("downloads");

// Builds a Changes with exactly one field set, chosen by a pointer to member; the others stay
// empty and so mean "keep". T comes from the field and V from the value, so the value need only be
// assignable to the optional.
template <typename T, typename V>
AppSettings::Changes change(std::optional<T> AppSettings::Changes::*field, V value) {
  AppSettings::Changes c;
  c.*field = std::move(value);
  return c;
}

}  // namespace

QString platformDefaultDownloadDir() {
#ifdef Q_OS_WIN
  QString profile = qEnvironmentVariable("USERPROFILE");
  // An unset variable and an empty one are treated alike.
  if (profile.isEmpty()) profile = QStringLiteral(".");
  return profile + QStringLiteral("\\Downloads");
#else
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/Downloads");
  return dir;
#endif
}

QString resolveMobileDownloadDir(const QString& path) { return path; }

// An empty optional keeps the old value. An optional that holds "" does replace it, which is how a
// custom device name is cleared.
AppSettings AppSettings::copyWith(const Changes& c) const {
  AppSettings s = *this;
  if (c.themeMode) s.themeMode = *c.themeMode;
  if (c.conflictStrategy) s.conflictStrategy = *c.conflictStrategy;
  if (c.receiveConfirm) s.receiveConfirm = *c.receiveConfirm;
  if (c.downloadDir) s.downloadDir = *c.downloadDir;
  if (c.integrityCheckEnabled) s.integrityCheckEnabled = *c.integrityCheckEnabled;
  if (c.customDeviceName) s.customDeviceName = *c.customDeviceName;
  if (c.locale) s.locale = *c.locale;
  s.tlsEncryptionEnabled = true;
  return s;
}

SettingsNotifier::SettingsNotifier(PreferenceStore& store, QObject* parent) : QObject(parent), m_store(store) {
  load();
}

void SettingsNotifier::load() {
  // Leaving here also skips the write at the end of the function.
  if (!m_store.readable()) return;  // the defaults stay, `loaded` false
  AppSettings s;
  s.loaded = true;
  const bool custom = m_store.boolean(kDownloadDirIsCustom).value_or(false);
  const std::optional<QString> stored = m_store.text(kDownloadDir);
  // The stored folder counts only when it was marked as custom and is not the token. Otherwise the
  // default is worked out anew at each start.
  if (custom && stored && *stored != kDefaultDirToken) {
    s.downloadDir = stored->trimmed();
  } else {
    s.downloadDir = resolveMobileDownloadDir(platformDefaultDownloadDir());
  }
  const qint64 theme = m_store.integer(kThemeMode).value_or(0);
  // The range is checked before the cast, so a stored 7 becomes System instead of an enum value
  // that does not exist.
  s.themeMode = (theme >= 0 && theme <= 2) ? static_cast<ThemeMode>(theme) : ThemeMode::System;
  s.conflictStrategy = m_store.text(kConflictStrategy).value_or(QStringLiteral("rename"));
  s.receiveConfirm = m_store.boolean(kReceiveConfirm).value_or(true);
  s.tlsEncryptionEnabled = true;
  s.integrityCheckEnabled = m_store.boolean(kIntegrity).value_or(false);
  s.autoSaveMediaToPhotos = m_store.boolean(kAutoSave).value_or(false);
  s.deleteAfterImport = m_store.boolean(kDeleteAfterImport).value_or(false);
  s.customDeviceName = m_store.text(kCustomDeviceName).value_or(QString());
  s.locale = m_store.text(kLocale).value_or(QStringLiteral("system"));
  m_value = s;
  // Without a custom choice, whatever folder the store held is replaced by the token. m_value
  // keeps the real path; the token is for the store alone.
  if (!custom) {
    m_store.setText(kDownloadDir, kDefaultDirToken);
    m_store.sync();
  }
}

void SettingsNotifier::publish(const AppSettings& next) {
  // The old record is copied first because the comparisons below need it. m_value is replaced
  // before any signal goes out, so a slot that reads the getters sees the new values. Saving comes
  // last and happens even when nothing changed.
  const AppSettings prev = m_value;
  m_value = next;
  if (prev != next) emit changed(m_value);
  if (prev.themeMode != next.themeMode) emit themeModeChanged();
  if (prev.locale != next.locale) emit localeChanged();
  save();
}

void SettingsNotifier::save() {
  m_store.setInteger(kThemeMode, static_cast<int>(m_value.themeMode));
  m_store.setText(kConflictStrategy, m_value.conflictStrategy);
  m_store.setBoolean(kReceiveConfirm, m_value.receiveConfirm);
  m_store.setText(kDownloadDir, m_value.downloadDir);
  // Written as a constant, so a stored false becomes true at the first save.
  m_store.setBoolean(kTls, true);
  m_store.setBoolean(kIntegrity, m_value.integrityCheckEnabled);
  m_store.setBoolean(kAutoSave, m_value.autoSaveMediaToPhotos);
  m_store.setBoolean(kDeleteAfterImport, m_value.deleteAfterImport);
  m_store.setText(kCustomDeviceName, m_value.customDeviceName);
  m_store.setText(kLocale, m_value.locale);
  m_store.sync();
}

void SettingsNotifier::setThemeMode(ThemeMode mode) { publish(m_value.copyWith(change(&AppSettings::Changes::themeMode, mode))); }

void SettingsNotifier::setThemeModeIndex(int index) {
  // An index outside 0 to 2 is dropped before the cast: nothing is published or saved.
  if (index < 0 || index > 2) return;
  setThemeMode(static_cast<ThemeMode>(index));
}

void SettingsNotifier::setConflictStrategy(const QString& strategy) {
  publish(m_value.copyWith(change(&AppSettings::Changes::conflictStrategy, strategy)));
}

void SettingsNotifier::setReceiveConfirm(bool enabled) { publish(m_value.copyWith(change(&AppSettings::Changes::receiveConfirm, enabled))); }

void SettingsNotifier::setIntegrityCheckEnabled(bool enabled) {
  publish(m_value.copyWith(change(&AppSettings::Changes::integrityCheckEnabled, enabled)));
}

void SettingsNotifier::setDownloadDir(const QString& dir) {
  publish(m_value.copyWith(change(&AppSettings::Changes::downloadDir, dir)));
  // publish() does not write this flag. Without it the next load() would ignore the folder just
  // saved and go back to the default.
  m_store.setBoolean(kDownloadDirIsCustom, true);
  m_store.sync();
}

void SettingsNotifier::setCustomDeviceName(const QString& name) {
  // A name of blanks only becomes "".
  publish(m_value.copyWith(change(&AppSettings::Changes::customDeviceName, name.trimmed())));
}

void SettingsNotifier::setLocale(const QString& locale) { publish(m_value.copyWith(change(&AppSettings::Changes::locale, locale))); }

}  // namespace drovel::app
