#pragma once
// Deleting the local files of history entries. Peers can deliver symbolic
// links, so nothing here follows one: a link is removed as a link (never
// the folder it points to, which QDir::removeRecursively would empty), and
// a folder is removed with everything in it without descending into the
// links it holds. The download folder, a file-system root and the home
// folder are never removed, whatever a history entry names.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace drovel::app {

// Removes one path; the error's text when that failed, none when it is
// gone (or was never there).
using PathRemover = std::function<std::optional<QString>(const QString& path)>;

// The real one, as described above.
std::optional<QString> removeLocalPath(const QString& path);

// The download folder, a root or the home folder, by their absolute and
// (for anything but a link) resolved forms.
bool isProtectedPath(const QString& path, const QString& downloadDir);

// Removes the targets one after the other on a worker thread, skipping
// protected ones. With `stopAtFirstError` the first failure ends it and
// its text is the result; otherwise failures are passed over.
QCoro::Task<std::optional<QString>> removeLocalPaths(QStringList targets, QString downloadDir, PathRemover remover,
                                                     bool stopAtFirstError);

}  // namespace drovel::app
