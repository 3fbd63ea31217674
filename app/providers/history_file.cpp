/*
 * Passes each saved list through two slots on its way to disk. save fills m_turnList, handOver
 * moves it to m_waiting under the mutex, and writeWaiting takes it from there on the pool's
 * thread. flush and load call handOver themselves, so they need no turn of the event loop first.
 * An empty m_waiting tells handOver that a new write job has to be started.
 */
#include "providers/history_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "providers/history_repair.h"
#include "providers/preference_store.h"

namespace drovel::app {

namespace {
Q_LOGGING_CATEGORY(lcHistory, "drovel.history")
}  // namespace

// Only the address of m_disk is taken here, which is allowed although m_disk is constructed after
// m_probe.
HistoryFile::HistoryFile(QString iniPath, FileProbe* probe, QObject* parent)
    : QObject(parent), m_path(std::move(iniPath)), m_probe(probe ? probe : &m_disk) {
  // With a single thread the jobs run in the order they were started, so a load never reads while
  // a write is running.
  m_pool.setMaxThreadCount(1);
  m_pool.setExpiryTimeout(-1);
}

// m_mutex and m_waiting are declared after m_pool and so are destroyed before it; waiting here
// keeps them alive for jobs still running.
HistoryFile::~HistoryFile() { flush(); }

QString HistoryFile::defaultPath() {
  return QFileInfo(PreferenceStore::defaultPath()).dir().filePath(QStringLiteral("history.ini"));
}

void HistoryFile::save(const RecentResults& list) {
  m_turnList = list;
  if (m_turnScheduled) return;
  m_turnScheduled = true;
  QMetaObject::invokeMethod(this, [this] { handOver(); }, Qt::QueuedConnection);
}

void HistoryFile::handOver() {
  m_turnScheduled = false;
  if (!m_turnList) return;
  bool startWriter = false;
  {
    QMutexLocker lock(&m_mutex);
    // A write that has not started yet simply takes the newer list.
    startWriter = !m_waiting.has_value();
    m_waiting = std::move(m_turnList);
  }
  // A moved-from optional still holds a value, so without this reset the next handOver would pass
  // on a moved-from list.
  m_turnList.reset();
  if (startWriter) m_pool.start([this] { writeWaiting(); });
}

void HistoryFile::writeWaiting() {
  std::optional<RecentResults> list;
  {
    QMutexLocker lock(&m_mutex);
    list.swap(m_waiting);
  }
  // The job of a load may already have taken the list this job was started for.
  if (!list) return;
  QStringList texts;
  texts.reserve(list->size());
  for (const RecentTransferResult& r : *list) texts.append(encodeStoredEntry(r));
  // The list stays in memory whatever happens here; the next save writes
  // the whole list again.
  if (!writeTexts(m_path, texts)) qCWarning(lcHistory) << "the transfer history could not be written to" << m_path;
  m_writes.fetchAndAddRelaxed(1);
}

void HistoryFile::flush() {
  handOver();
  m_pool.waitForDone();
}

std::optional<QStringList> HistoryFile::readTexts(const QString& iniPath) {
  const QFileInfo fi(iniPath);
  // A missing file passes this check and ends as an empty list; a folder or an unreadable file
  // gives none.
  if (fi.exists() && (!fi.isFile() || !fi.isReadable())) return std::nullopt;
  QSettings s(iniPath, QSettings::IniFormat);
  if (s.status() != QSettings::NoError) return std::nullopt;
  const QVariant v = s.value(kKey);
  // INI keeps no types: a one-element list reads back as a plain text.
  if (v.typeId() == QMetaType::QStringList) return v.toStringList();
  if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
  return QStringList();
}

bool HistoryFile::writeTexts(const QString& iniPath, const QStringList& texts) {
  QDir().mkpath(QFileInfo(iniPath).absolutePath());
  QSettings s(iniPath, QSettings::IniFormat);
  s.setValue(kKey, texts);
  // Without sync the write could wait for the destructor, after the status was read.
  s.sync();
  return s.status() == QSettings::NoError;
}

QCoro::Task<std::optional<RecentResults>> HistoryFile::load(QString downloadDir, QDateTime now) {
  handOver();
  const QString path = m_path;
  FileProbe* probe = m_probe;
  // The future is a named local: GCC 12 destroys temporaries of a co_await
  // full-expression twice.
  QFuture<std::optional<RecentResults>> future =
      QtConcurrent::run(&m_pool, [this, path, probe, downloadDir, now]() -> std::optional<RecentResults> {
    writeWaiting();
    const auto texts = readTexts(path);
    if (!texts) return std::nullopt;
    MemoFileProbe memo(*probe);
    RecentResults out;
    out.reserve(texts->size());
    for (const QString& t : *texts) {
      if (auto entry = decodeStoredEntry(t, now)) out.append(repairRecentTransferResult(*entry, downloadDir, memo));
    }
    return out;
  });
  std::optional<RecentResults> result = co_await future;
  co_return result;
}

}  // namespace drovel::app
