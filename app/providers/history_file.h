#pragma once
// Where the transfer history is kept between runs.
//
// HistoryStorage is what the history store (transfer_history_store.h)
// needs of it: save a list without waiting, and load the stored list
// repaired against the disk. The real one, HistoryFile, keeps
// "recent_transfer_results_v2" (a list of JSON object texts, one per entry)
// in its own INI file beside the settings, "Drovel/history.ini", so that
// rewriting a long history never rewrites the settings and a broken
// history file never hides them.
//
// HistoryFile does all file work on one worker thread, in the order
// asked: the user-interface thread only hands over the list (an implicitly
// shared copy). Saves are coalesced: at most one write per turn of the
// event loop, with the newest list, and a write that has not started yet
// is replaced by a newer one. A load first writes what is waiting, so it
// always reads the newest list. A write that fails is logged (and the
// next save tries again with the then newest list).
#include <QAtomicInteger>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <optional>
#include <qcoro/qcorotask.h>

#include "providers/transfer_history.h"
#include "utils/file_probe.h"

namespace drovel::app {

class HistoryStorage {
 public:
  virtual ~HistoryStorage() = default;
  // Never waits and never reports a failure to the caller; the store ends
  // up with the list of the most recent call.
  virtual void save(const RecentResults& list) = 0;
  // The stored entries in their stored order, each repaired against
  // `downloadDir` (entries whose text cannot be read are skipped); none
  // when the store cannot be read. `now` stands in for a missing time.
  virtual QCoro::Task<std::optional<RecentResults>> load(QString downloadDir, QDateTime now) = 0;
};

class HistoryFile : public QObject, public HistoryStorage {
  Q_OBJECT
 public:
  static inline const QString kKey = QStringLiteral("recent_transfer_results_v2");

  // `probe` (the disk when null) must outlive the store and be usable
  // from the worker thread.
  explicit HistoryFile(QString iniPath = defaultPath(), FileProbe* probe = nullptr, QObject* parent = nullptr);
  // Writes what is still waiting and waits for the worker.
  ~HistoryFile() override;

  // "Drovel/history.ini" in the folder of the settings file.
  static QString defaultPath();
  QString path() const { return m_path; }

  void save(const RecentResults& list) override;
  QCoro::Task<std::optional<RecentResults>> load(QString downloadDir, QDateTime now) override;

  // Hands over what this turn saved and waits until every write is done
  // (tests and shut-down).
  void flush();

  // Writes done so far (each is one rewrite of the file).
  quint64 writeCount() const { return m_writes.loadRelaxed(); }

  // The stored texts, read synchronously (tests and tools).
  static std::optional<QStringList> readTexts(const QString& iniPath);
  static bool writeTexts(const QString& iniPath, const QStringList& texts);

 private:
  void handOver();
  void writeWaiting();

  QString m_path;
  FileProbe* m_probe;
  DiskFileProbe m_disk;
  QThreadPool m_pool;
  bool m_turnScheduled = false;
  std::optional<RecentResults> m_turnList;  // UI thread only
  QMutex m_mutex;
  std::optional<RecentResults> m_waiting;  // guarded by m_mutex
  QAtomicInteger<quint64> m_writes = 0;
};

}  // namespace drovel::app
