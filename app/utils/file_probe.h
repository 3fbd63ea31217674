#pragma once
// File-system probes of received files, as one small interface: what is at
// a path (links followed) and what a folder holds. The history repair and
// the history screens read the disk only through it, so tests can count
// what was probed and screens can put a cache in front of it.
//
// Probes never throw: a path that cannot be examined reads as not found, a
// folder that cannot be listed gives no listing, a file that cannot be read
// gives no content.
#include <QHash>
#include <filesystem>
#include <QList>
#include <QMutex>
#include <QString>
#include <optional>

namespace drovel::app {

// The path as the standard library's file-system calls take it.
std::filesystem::path toFsPath(const QString& path);

enum class PathType { NotFound, File, Folder, Other };

// What a listed entry itself is, links not followed.
enum class EntryKind { File, Folder, Link, Other };

struct DirEntry {
  QString name;
  QString path;  // the folder joined with the name
  bool isFolder = false;  // links followed
  EntryKind kind = EntryKind::Other;  // links not followed
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  virtual PathType type(const QString& path) = 0;
  // The folder's direct entries in the order the file system gives them;
  // none when it cannot be listed.
  virtual std::optional<QList<DirEntry>> list(const QString& folder) = 0;
  // The content of a regular file (links followed) of at most `maxBytes`;
  // none for anything else, a larger file or a read error.
  virtual std::optional<QByteArray> read(const QString& path, qint64 maxBytes) = 0;
  // The modification time of what is at the path (links followed), in
  // nanoseconds; none when it cannot be examined. A folder's changes when
  // an entry is added, removed or renamed in it.
  virtual std::optional<qint64> modifiedNs(const QString& path) = 0;

  bool exists(const QString& path) { return !path.trimmed().isEmpty() && type(path) != PathType::NotFound; }
  bool isFile(const QString& path) { return type(path) == PathType::File; }
  bool isFolder(const QString& path) { return type(path) == PathType::Folder; }
};

// Answers one type for every path and knows nothing else: for rules that
// ask a probe what a path is when the caller already knows it.
class KnownTypeProbe : public FileProbe {
 public:
  explicit KnownTypeProbe(PathType type) : m_type(type) {}
  PathType type(const QString&) override { return m_type; }
  std::optional<QList<DirEntry>> list(const QString&) override { return std::nullopt; }
  std::optional<QByteArray> read(const QString&, qint64) override { return std::nullopt; }
  std::optional<qint64> modifiedNs(const QString&) override { return std::nullopt; }

 private:
  PathType m_type;
};

// The real disk, uncached. Safe to use from any thread.
class DiskFileProbe : public FileProbe {
 public:
  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;
  std::optional<QByteArray> read(const QString& path, qint64 maxBytes) override;
  std::optional<qint64> modifiedNs(const QString& path) override;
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
  // Not remembered.
  std::optional<QByteArray> read(const QString& path, qint64 maxBytes) override {
    return m_inner.read(path, maxBytes);
  }
  std::optional<qint64> modifiedNs(const QString& path) override { return m_inner.modifiedNs(path); }

 private:
  FileProbe& m_inner;
  QMutex m_mutex;
  QHash<QString, PathType> m_types;
  QHash<QString, std::optional<QList<DirEntry>>> m_lists;
};

}  // namespace drovel::app
