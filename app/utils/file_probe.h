#pragma once
// File-system probes of received files, as one small interface: what is at
// a path (links followed) and what a folder holds. The history repair and
// the history screens read the disk only through it, so tests can count
// what was probed and screens can put a cache in front of it.
//
// Probes never throw: a path that cannot be examined reads as not found, a
// folder that cannot be listed gives no listing.
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <optional>

namespace drovel::app {

enum class PathType { NotFound, File, Folder, Other };

struct DirEntry {
  QString name;
  QString path;  // the folder joined with the name
  bool isFolder = false;  // links followed
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  virtual PathType type(const QString& path) = 0;
  // The folder's direct entries in the order the file system gives them;
  // none when it cannot be listed.
  virtual std::optional<QList<DirEntry>> list(const QString& folder) = 0;

  bool exists(const QString& path) { return !path.trimmed().isEmpty() && type(path) != PathType::NotFound; }
  bool isFile(const QString& path) { return type(path) == PathType::File; }
  bool isFolder(const QString& path) { return type(path) == PathType::Folder; }
};

// The real disk, uncached. Safe to use from any thread.
class DiskFileProbe : public FileProbe {
 public:
  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;
};

// Remembers every answer of another probe for as long as it lives: one
// repair pass over the history lists each folder once and stats each path
// once, however many entries name it. Thread-safe; made per pass, so
// nothing it remembers goes stale between passes.
class MemoFileProbe : public FileProbe {
 public:
  explicit MemoFileProbe(FileProbe& inner) : m_inner(inner) {}
  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;

 private:
  FileProbe& m_inner;
  QMutex m_mutex;
  QHash<QString, PathType> m_types;
  QHash<QString, std::optional<QList<DirEntry>>> m_lists;
};

}  // namespace drovel::app
