// Finding and reading QML items in tests that load real QML.
#pragma once

#include <QMessageLogContext>
#include <QPoint>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace drovel::app::testing {

// The first item below root (root included) with that objectName.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findItem(child, name)) return hit;
  return nullptr;
}

// The first item of the window with that objectName, popups (dialogs,
// sheets: under the window's root, beside its content) included.
inline QQuickItem* findInWindow(QQuickWindow* window, const QString& name) {
  if (!window) return nullptr;
  for (QQuickItem* root : {window->contentItem()->parentItem(), window->contentItem()})
    if (QQuickItem* hit = findItem(root, name)) return hit;
  return nullptr;
}

// Whether the item and every parent are visible and not fully transparent.
inline bool shownOnScreen(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem())
    if (!i->isVisible() || i->opacity() == 0.0) return false;
  return true;
}

inline QPoint centreOf(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Warnings and errors from the app's own QML (qrc:/Drovel/), kept while
// still passed on to the previous handler.
inline QStringList g_qmlWarnings;
inline QtMessageHandler g_previousHandler = nullptr;

inline void recordQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:/Drovel/")))
    g_qmlWarnings << message;
  if (g_previousHandler) g_previousHandler(type, context, message);
}

}  // namespace drovel::app::testing
