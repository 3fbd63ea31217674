/*
 * Answers questions about paths from the disk, asking the standard library through its error_code
 * forms and turning failures into NotFound or an empty optional. Paths go through toFsPath on the
 * way in and entry names through fromFsName on the way out, both as wide text on Windows. The disk
 * probe keeps no state of its own. The memo probe puts two hash tables in front of another probe,
 * under one mutex that covers the lookups and inserts but not the disk work between them.
 */
#include "utils/file_probe.h"

#include <QFile>

#include <filesystem>
#include <system_error>

#include "utils/paths.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace drovel::app {

std::filesystem::path toFsPath(const QString& path) {
#ifdef Q_OS_WIN
  // Narrow text would be read in the system's code page here, which garbles UTF-8 names outside
  // ASCII.
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(path.toStdString());
#endif
}

namespace {

QString fromFsName(const std::filesystem::path& p) {
#ifdef Q_OS_WIN
  return QString::fromStdWString(p.wstring());
#else
  return QString::fromStdString(p.string());
#endif
}

}  // namespace

PathType DiskFileProbe::type(const QString& path) {
  if (path.isEmpty()) return PathType::NotFound;
  std::error_code ec;
  // Follows links, so a link whose target is gone is NotFound, like a path that may not be
  // examined.
  const auto st = std::filesystem::status(toFsPath(path), ec);
  if (ec) return PathType::NotFound;
  switch (st.type()) {
    case std::filesystem::file_type::regular:
      return PathType::File;
    case std::filesystem::file_type::directory:
      return PathType::Folder;
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
      return PathType::NotFound;
    default:
      return PathType::Other;
  }
}

std::optional<QList<DirEntry>> DiskFileProbe::list(const QString& folder) {
  if (folder.isEmpty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(toFsPath(folder), ec);
  if (ec) return std::nullopt;
  QList<DirEntry> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    DirEntry e;
    e.name = fromFsName(it->path().filename());
    e.path = paths::join(folder, e.name);
    // A separate code from `ec`, so an entry that cannot be examined does not discard the listing.
    // A link to a folder ends up with isFolder true and kind Link; a dangling one with isFolder
    // false and kind Link.
    std::error_code sec;
    e.isFolder = std::filesystem::is_directory(it->path(), sec);  // follows links
    switch (it->symlink_status(sec).type()) {
      case std::filesystem::file_type::regular:
        e.kind = EntryKind::File;
        break;
      case std::filesystem::file_type::directory:
        e.kind = EntryKind::Folder;
        break;
      case std::filesystem::file_type::symlink:
        e.kind = EntryKind::Link;
        break;
      default:
        e.kind = EntryKind::Other;
        break;
    }
    out.append(std::move(e));
  }
  // A failed increment turns the iterator into the end one, so the loop stops without reaching its
  // own check. Without this line a listing broken off halfway would pass for a complete one.
  if (ec) return std::nullopt;
  return out;
}

std::optional<QByteArray> DiskFileProbe::read(const QString& path, qint64 maxBytes) {
  // Only a regular file: a link to a pipe or a device would block or never
  // end.
  if (type(path) != PathType::File) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte more than allowed tells a full file from a larger one: with maxBytes 10, a 10-byte
  // file yields 10 bytes and passes, an 11-byte file yields 11 and is refused.
  QByteArray data = f.read(maxBytes + 1);
  if (data.size() > maxBytes || f.error() != QFileDevice::NoError) return std::nullopt;
  return data;
}

std::optional<qint64> DiskFileProbe::modifiedNs(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
#ifdef Q_OS_WIN
  // The mingw library's last_write_time reads whole seconds: a folder
  // changed twice within one second would keep its stamp, and what was
  // cached of it would pass for current. The file system keeps 100 ns.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(toFsPath(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const quint64 ticks = (quint64(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr qint64 kTicksFrom1601To1970 = 116444736000000000;
  // The subtraction has to come first: the offset alone times 100 is about 1.16e19, beyond the
  // 9.2e18 a qint64 holds.
  return (qint64(ticks) - kTicksFrom1601To1970) * 100;
#else
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(toFsPath(path), ec);
  if (ec) return std::nullopt;
  // The standard leaves the epoch of this clock open, so compare the number with other stamps from
  // here rather than reading it as a calendar time.
  return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
#endif
}

PathType MemoFileProbe::type(const QString& path) {
  {
    QMutexLocker lock(&m_mutex);
    auto it = m_types.constFind(path);
    if (it != m_types.constEnd()) return *it;
  }
  // Asked without the lock, so a slow disk does not hold up other threads. Two threads that miss
  // together both ask, and the later insert wins; the inner probe must bear concurrent calls.
  const PathType t = m_inner.type(path);
  QMutexLocker lock(&m_mutex);
  m_types.insert(path, t);
  return t;
}

std::optional<QList<DirEntry>> MemoFileProbe::list(const QString& folder) {
  {
    QMutexLocker lock(&m_mutex);
    auto it = m_lists.constFind(folder);
    if (it != m_lists.constEnd()) return *it;
  }
  auto l = m_inner.list(folder);
  QMutexLocker lock(&m_mutex);
  // A failed listing is stored too, so that folder is not tried again.
  m_lists.insert(folder, l);
  return l;
}

}  // namespace drovel::app
