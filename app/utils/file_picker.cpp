/*
 * Runs QML file and folder dialogs over the host item's window and returns the picked local paths.
 * `pickFiles` and `pickDirectory` only choose the QML source and its properties; `run` creates the
 * dialog, waits on a PickWaiter for the answer or the dialog's destruction, and gives back URLs.
 * The folder of the last successful pick is kept in `m_folder` and opens the next dialog,
 * whichever kind it is.
 */
#include "utils/file_picker.h"

#include <QDir>
#include <QJSValue>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <qcoro/qcorosignal.h>

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcPicker, "drovel.picker")

QList<QUrl> urlsOf(QVariant v) {
  // A JavaScript value from QML is unpacked first; after that a typed list, a single URL and a
  // generic list are each accepted. Anything else gives an empty list, which counts as cancelled.
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  if (v.userType() == qMetaTypeId<QList<QUrl>>()) return v.value<QList<QUrl>>();
  if (v.userType() == QMetaType::QUrl) return {v.toUrl()};
  QList<QUrl> out;
  for (const QVariant& e : v.toList()) out << e.toUrl();
  return out;
}

}  // namespace

QStringList localPaths(const QList<QUrl>& urls) {
  QStringList out;
  for (const QUrl& u : urls) {
    // URLs that are not local files are dropped, so the result can be shorter than the input.
    const QString p = u.isLocalFile() ? u.toLocalFile() : QString();
    if (!p.isEmpty()) out << QDir::toNativeSeparators(p);
  }
  return out;
}

// Dialogs start in the home folder until a pick succeeds.
QuickFilePicker::QuickFilePicker(QQmlEngine* engine, std::function<QQuickItem*()> host, QObject* parent)
    : QObject(parent), m_engine(engine), m_host(std::move(host)), m_folder(QUrl::fromLocalFile(QDir::homePath())) {}

QCoro::Task<std::optional<QList<QUrl>>> QuickFilePicker::run(QString source, QVariantMap properties) {
  QQuickItem* host = m_host ? m_host() : nullptr;
  if (!m_engine || !host || !host->window()) {
    qCWarning(lcPicker) << "no window to show a file dialog over";
    co_return std::nullopt;
  }
  QQmlComponent component(m_engine, QUrl(source), QQmlComponent::PreferSynchronous);
  if (!component.isReady()) {
    qCWarning(lcPicker) << component.errors();
    co_return std::nullopt;
  }
  properties.insert(QStringLiteral("parentWindow"), QVariant::fromValue(static_cast<QWindow*>(host->window())));
  properties.insert(QStringLiteral("currentFolder"), m_folder);
  QObject* dialog = component.createWithInitialProperties(properties, m_engine->rootContext());
  if (!dialog) {
    qCWarning(lcPicker) << component.errors();
    co_return std::nullopt;
  }
  // Keeps the QML engine's garbage collector from deleting the dialog while it is open; its
  // lifetime follows the host item and the deleteLater below.
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(host);
  QPointer<QObject> guard(dialog);
  // The picker itself can be destroyed while the coroutine is suspended, so `m_folder` is only
  // written after this is checked.
  QPointer<QuickFilePicker> self(this);

  // Left without a parent so that it survives the dialog and can still report that the dialog is
  // gone; deleted by hand after the wait.
  auto* waiter = new detail::PickWaiter;
  // Connected by name because `finished` is looked up on a plain QObject whose type is made in
  // QML.
  connect(dialog, SIGNAL(finished(QVariant)), waiter, SLOT(finish(QVariant)));
  connect(dialog, &QObject::destroyed, waiter, &detail::PickWaiter::gone);
  // Emitted before open(), so a listener has the dialog before it can be answered.
  emit dialogOpened(dialog);
  QMetaObject::invokeMethod(dialog, "open");
  // Skipped when the answer came during open(), since a signal already emitted would not wake the
  // coroutine.
  if (!waiter->finished) co_await qCoro(waiter, &detail::PickWaiter::done);
  const QList<QUrl> urls = urlsOf(waiter->urls);
  waiter->deleteLater();
  if (guard) {
    const QUrl folder = guard->property("currentFolder").toUrl();
    // A cancelled dialog leaves the remembered folder as it was, even if the user browsed
    // elsewhere.
    if (self && !urls.isEmpty() && folder.isLocalFile()) m_folder = folder;
    guard->deleteLater();
  }
  if (urls.isEmpty()) co_return std::nullopt;
  co_return urls;
}

QCoro::Task<std::optional<QStringList>> QuickFilePicker::pickFiles(bool imagesOnly) {
  // Named locals: GCC 12 mishandles temporaries of a co_await expression.
  const QString source = QStringLiteral("qrc:/Drovel/widgets/PickFilesDialog.qml");
  QVariantMap properties;
  properties.insert(QStringLiteral("imagesOnly"), imagesOnly);
  const std::optional<QList<QUrl>> urls = co_await run(source, properties);
  if (!urls) co_return std::nullopt;
  QStringList paths = localPaths(*urls);
  // A pick of nothing but non-local URLs counts as no pick, so callers never get an empty list.
  if (paths.isEmpty()) co_return std::nullopt;
  co_return paths;
}

QCoro::Task<std::optional<QString>> QuickFilePicker::pickDirectory(QString dialogTitle) {
  QVariantMap properties;
  // Without a title the property is not set at all, so the dialog keeps its own.
  if (!dialogTitle.isEmpty()) properties.insert(QStringLiteral("title"), dialogTitle);
  const QString source = QStringLiteral("qrc:/Drovel/widgets/PickFolderDialog.qml");
  const std::optional<QList<QUrl>> urls = co_await run(source, properties);
  if (!urls) co_return std::nullopt;
  const QStringList paths = localPaths(*urls);
  if (paths.isEmpty()) co_return std::nullopt;
  co_return paths.first();
}

}  // namespace drovel::app
