#pragma once
// Where files dropped on the window go. The devices tab's DropArea and,
// while a dialog or sheet is open, one in the window's overlay report
// every drag to the one router of the window. A drop goes to the newest
// handler that was pushed and not yet released (an open review dialog
// adds what was dropped to its list), else to the fallback (the devices
// tab's own routing). While a handler is installed the drag only lights
// up that handler's view (`hovering`); otherwise the full-window hint
// shows (`hintShown`).
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace drovel::app {

class DropRouter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

  Q_PROPERTY(bool hovering READ hovering NOTIFY hoveringChanged)
  Q_PROPERTY(bool hintShown READ hintShown NOTIFY hintShownChanged)

 public:
  using Handler = std::function<void(const QStringList& paths)>;
  using Token = quint64;

  explicit DropRouter(QObject* parent = nullptr);

  void setFallback(Handler fallback) { m_fallback = std::move(fallback); }
  // Makes `handler` the one that gets drops, replacing whatever was there.
  Token push(Handler handler);
  // Removes the handler of `token` when it is still the one installed; a
  // newer handler stays.
  void release(Token token);
  bool hasHandler() const { return static_cast<bool>(m_handler); }

  bool hovering() const { return m_hovering; }
  bool hintShown() const { return m_hint; }

  // ---- the drop areas
  Q_INVOKABLE void dragEntered();
  Q_INVOKABLE void dragLeft();
  // Hands the local paths of `urls` (empty ones left out) to the handler
  // or the fallback; nothing when none is left.
  Q_INVOKABLE void dropped(const QList<QUrl>& urls);
  void droppedPaths(const QStringList& paths);

 signals:
  void hoveringChanged();
  void hintShownChanged();

 private:
  void setHovering(bool on);
  void setHint(bool on);

  Handler m_fallback;
  Handler m_handler;
  Token m_token = 0;
  Token m_next = 1;
  bool m_hovering = false;
  bool m_hint = false;
};

}  // namespace drovel::app
