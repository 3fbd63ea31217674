/*
 * Opens one INI file through QSettings and offers typed reads and writes on it. The constructor
 * settles once whether the file could be read. Reads look at the type of the stored QVariant and
 * give std::nullopt instead of a guess, while the setters and remove() leave their change pending
 * in QSettings until sync() writes it and reports the outcome.
 */
#include "providers/preference_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace drovel::app {

PreferenceStore::PreferenceStore(const QString& iniPath) : m_path(iniPath) {
  const QFileInfo fi(iniPath);
  // A missing file still counts as readable, as on a first start; an existing directory or a file
  // without read permission does not.
  if (fi.exists() && (!fi.isFile() || !fi.isReadable())) m_readable = false;
  m_settings = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
  if (m_settings->status() != QSettings::NoError) m_readable = false;
}

QString PreferenceStore::defaultPath() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
      .filePath(QStringLiteral("Drovel/app.ini"));
}

std::optional<bool> PreferenceStore::boolean(const QString& key) const {
  const QVariant v = m_settings->value(key);
  // A value set in this process can still be a real bool, while one loaded from the file is text,
  // so both forms are handled. The text must match exactly: "True" or "1" reads as missing.
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  const QString s = v.toString();
  if (s == QLatin1String("true")) return true;
  if (s == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<qint64> PreferenceStore::integer(const QString& key) const {
  const QVariant v = m_settings->value(key);
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
      return v.toLongLong();
    case QMetaType::QString: {
      bool ok = false;
      // The text must be a whole decimal number that fits: "12" gives 12, "12x" gives
      // std::nullopt.
      const qint64 n = v.toString().toLongLong(&ok);
      if (ok) return n;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<QString> PreferenceStore::text(const QString& key) const {
  const QVariant v = m_settings->value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

void PreferenceStore::setBoolean(const QString& key, bool value) { m_settings->setValue(key, value); }
void PreferenceStore::setInteger(const QString& key, qint64 value) { m_settings->setValue(key, value); }
void PreferenceStore::setText(const QString& key, const QString& value) { m_settings->setValue(key, value); }
void PreferenceStore::remove(const QString& key) { m_settings->remove(key); }

bool PreferenceStore::sync() {
  m_settings->sync();
  return m_settings->status() == QSettings::NoError;
}

}  // namespace drovel::app
