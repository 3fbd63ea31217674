#pragma once
// FileProbes for tests:
//  - CountingFileProbe counts what another probe is asked (thread-safe);
//  - MemoryFileProbe is a tree held in memory, in either path style, for
//    the Windows rules on Linux (C:\Users\...);
//  - writeTestFile puts a file on the real disk.
#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QHash>
#include <QMutex>
#include <QStringList>
#include <atomic>

#include "utils/file_probe.h"
#include "utils/paths.h"

namespace drovel::app::testing {

// Writes `content` to `path`, making its folders; a file that cannot be
// opened fails the calling test.
inline void writeTestFile(const QString& path, const QByteArray& content = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
  f.write(content);
}

class CountingFileProbe : public FileProbe {
 public:
  explicit CountingFileProbe(FileProbe& inner) : m_inner(inner) {}
  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;
  std::optional<QByteArray> read(const QString& path, qint64 maxBytes) override;
  std::optional<qint64> modifiedNs(const QString& path) override;

  int types() const { return m_types; }
  int lists() const { return m_lists; }
  int reads() const { return m_reads; }
  int stamps() const { return m_stamps; }
  int all() const { return m_types + m_lists + m_reads + m_stamps; }
  // How often each path was asked for its type, and each folder listed.
  QHash<QString, int> typesByPath() const;
  QHash<QString, int> listsByFolder() const;
  // Every path asked about since the last reset, in any way.
  QStringList touched() const;
  void reset();

 private:
  FileProbe& m_inner;
  std::atomic<int> m_types{0}, m_lists{0}, m_reads{0}, m_stamps{0};
  mutable QMutex m_mutex;
  QHash<QString, int> m_typesByPath;
  QHash<QString, int> m_listsByFolder;
  QStringList m_touched;
};

class MemoryFileProbe : public FileProbe {
 public:
  explicit MemoryFileProbe(paths::PathStyle style = paths::PathStyle::Windows) : m_style(style) {}

  // Parents are made as needed. Each change moves the modification time
  // of the folder it changes.
  void addFile(const QString& path, const QByteArray& content = {});
  void addFolder(const QString& path);
  // A link to a folder (followed by type(), listed as a link).
  void addFolderLink(const QString& path);
  void remove(const QString& path);

  PathType type(const QString& path) override;
  std::optional<QList<DirEntry>> list(const QString& folder) override;
  std::optional<QByteArray> read(const QString& path, qint64 maxBytes) override;
  std::optional<qint64> modifiedNs(const QString& path) override;

 private:
  struct Node {
    EntryKind kind = EntryKind::File;
    QByteArray content;
    QStringList children;  // names, in the order they were added
    qint64 stamp = 0;
  };
  QString key(const QString& path) const;
  Node* find(const QString& path);
  Node& ensureFolder(const QString& path);
  void add(const QString& path, EntryKind kind, const QByteArray& content);

  paths::PathStyle m_style;
  QHash<QString, Node> m_nodes;
  qint64 m_clock = 1;
};

}  // namespace drovel::app::testing
