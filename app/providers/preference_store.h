#pragma once
// The key-value preference store: one INI file, "Drovel/app.ini" in the
// user's configuration folder (~/.config on Linux), read once when opened
// and written through on every change.
//
// INI keeps no types, so typed reads parse the stored text: a value that
// does not parse as the asked type reads as missing (std::nullopt), the
// same as an absent key.
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace drovel::app {

class PreferenceStore {
 public:
  explicit PreferenceStore(const QString& iniPath = defaultPath());
  static QString defaultPath();

  // False when the file exists but cannot be read or parsed.
  bool readable() const { return m_readable; }
  QString path() const { return m_path; }

  std::optional<bool> boolean(const QString& key) const;
  std::optional<qint64> integer(const QString& key) const;
  std::optional<QString> text(const QString& key) const;

  void setBoolean(const QString& key, bool value);
  void setInteger(const QString& key, qint64 value);
  void setText(const QString& key, const QString& value);
  void remove(const QString& key);
  // Writes pending changes to disk; false when that failed.
  bool sync();

 private:
  QString m_path;
  std::unique_ptr<QSettings> m_settings;
  bool m_readable = true;
};

}  // namespace drovel::app
