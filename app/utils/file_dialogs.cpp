/*
 * Shows a QML folder dialog and suspends the caller until it is answered. A relay object passed
 * into the dialog carries the answer back: `finish()` stores it and emits `finished`, which
 * resumes the coroutine. Cancelling, a failed load, a destroyed dialog and a folder that is not
 * local all give nothing.
 */
#include "utils/file_dialogs.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <qcoro/qcorosignal.h>

namespace drovel::app {

namespace {
Q_LOGGING_CATEGORY(lcDialogs, "drovel.dialogs")
}

void detail::DialogRelay::finish(bool accepted_, const QUrl& folder_) {
  // The first answer wins, so the destruction of an already answered dialog cannot turn it into a
  // cancel.
  if (ended) return;
  ended = true;
  accepted = accepted_;
  folder = folder_;
  emit finished();
}

QuickFileDialogs::QuickFileDialogs(QQmlEngine* engine, std::function<QQuickWindow*()> window, QObject* parent)
    : QObject(parent), m_engine(engine), m_window(std::move(window)) {}

QuickFileDialogs::~QuickFileDialogs() {
  if (m_open) m_open->deleteLater();
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::pickDirectory(QString title) {
  QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/Drovel/widgets/FolderPickerDialog.qml")));
  auto* relay = new detail::DialogRelay;
  QVariantMap props{{QStringLiteral("title"), title}, {QStringLiteral("relay"), QVariant::fromValue<QObject*>(relay)}};
  if (QQuickWindow* w = m_window ? m_window() : nullptr)
    props.insert(QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(w));
  QObject* dialog = component.createWithInitialProperties(props);
  if (!dialog) {
    qCWarning(lcDialogs) << "the folder dialog could not be made:" << component.errorString();
    // The relay has no parent yet, so it is freed by hand here; from setParent on it goes with the
    // dialog.
    delete relay;
    co_return std::nullopt;
  }
  relay->setParent(dialog);
  QPointer<detail::DialogRelay> guard(relay);
  QPointer<QObject> dialogGuard(dialog);
  m_open = dialog;
  QMetaObject::invokeMethod(dialog, "open");
  // A dialog destroyed unanswered (the window closed) counts as cancelled.
  connect(dialog, &QObject::destroyed, relay, [relay] { relay->finish(false, {}); });
  // If open() was answered at once, the signal has already passed and awaiting it would never
  // resume.
  if (!relay->ended) co_await qCoro(relay, &detail::DialogRelay::finished);
  // The relay may have been deleted with its dialog during the wait, so it is checked before its
  // fields are read.
  if (!guard) co_return std::nullopt;
  const bool accepted = relay->accepted;
  const QUrl folder = relay->folder;
  if (dialogGuard) dialog->deleteLater();
  if (!accepted || !folder.isLocalFile()) co_return std::nullopt;
  const QString path = folder.toLocalFile();
  if (path.isEmpty()) co_return std::nullopt;
  co_return path;
}

}  // namespace drovel::app
