/*
 * Deletes a batch of paths off the calling thread, testing each one against the guarded folders
 * just before it goes to the remover. The guard compares whole paths, so a file inside the
 * download folder passes it while the folder itself does not. removeLocalPath() does no guarding
 * of its own; that happens in the batch loop.
 */
#include "pages/history/local_delete.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <filesystem>
#include <system_error>

#include "utils/file_probe.h"

namespace drovel::app {

namespace {

// Makes different spellings comparable without resolving links: with /a as the working directory,
// b/../c becomes /a/c.
QString cleanAbsolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool samePath(const QString& a, const QString& b) {
#ifdef Q_OS_WIN
  return a.compare(b, Qt::CaseInsensitive) == 0;
#else
  return a == b;
#endif
}

}  // namespace

std::optional<QString> removeLocalPath(const QString& path) {
  std::error_code ec;
  // symlink_status: a link is removed as the link itself, and remove_all
  // does not follow the links inside a folder either.
  const auto st = std::filesystem::symlink_status(toFsPath(path), ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  std::filesystem::remove_all(toFsPath(path), ec);
  if (ec) return QStringLiteral("cannot delete %1: %2").arg(path, QString::fromLocal8Bit(ec.message().c_str()));
  return std::nullopt;
}

bool isProtectedPath(const QString& path, const QString& downloadDir) {
  // A blank path counts as protected, so the batch skips it instead of handing it to the remover.
  if (path.trimmed().isEmpty()) return true;
  const QString target = cleanAbsolute(path);
  QStringList guarded{QDir::homePath()};
  if (!downloadDir.trimmed().isEmpty()) guarded << downloadDir.trimmed();
  QStringList forms;
  for (const QString& g : guarded) {
    // Each guarded folder is held in up to two forms, since an entry may name either: if /d links
    // to /x/d, both are guarded. A folder that does not exist has no canonical form and keeps just
    // the first.
    forms << cleanAbsolute(g);
    const QString canonical = QFileInfo(g).canonicalFilePath();
    if (!canonical.isEmpty()) forms << canonical;
  }
  auto matches = [&](const QString& p) {
    if (QDir(p).isRoot()) return true;
    for (const QString& f : forms) {
      if (samePath(p, f)) return true;
    }
    return false;
  };
  if (matches(target)) return true;
  // A link is removed as a link; anything else is compared where it
  // really is.
  const QFileInfo info(target);
  if (info.isSymLink()) return false;
  const QString canonical = info.canonicalFilePath();
  // Catches a guarded folder reached through a link higher up: with /l linking to /x, the target
  // /l/d resolves to /x/d. The resolved form is empty when nothing exists there, and the target
  // then counts as unprotected.
  return !canonical.isEmpty() && matches(canonical);
}

QCoro::Task<std::optional<QString>> removeLocalPaths(QStringList targets, QString downloadDir, PathRemover remover,
                                                     bool stopAtFirstError) {
  // The lambda holds its own copies, so the worker depends on neither the coroutine's frame nor
  // the caller's objects.
  QFuture<std::optional<QString>> future =
      QtConcurrent::run([targets, downloadDir, remover, stopAtFirstError]() -> std::optional<QString> {
        for (const QString& t : targets) {
          // A skipped target is not an error, so a batch of protected paths alone ends without
          // one.
          if (isProtectedPath(t, downloadDir)) continue;
          if (auto error = remover(t); error && stopAtFirstError) return error;
        }
        return std::nullopt;
      });
  std::optional<QString> error = co_await future;
  co_return error;
}

}  // namespace drovel::app
