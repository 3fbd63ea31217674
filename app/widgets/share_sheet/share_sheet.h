#pragma once
// The invite sheet: the makers' download page (build_info::kInviteUrl) as a
// QR code and as text, with "Copy link" and "Share". Share opens the
// system's share facility where one is wired (utils/share.h: none yet);
// otherwise the share text is copied and the note says "Copied".
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QWindow;

namespace drovel::app {

class Navigator;

// The text that Share hands on: the product's line and the address.
QString inviteShareText(const QString& inviteUrl);

class ShareSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made when the sheet opens")

  Q_PROPERTY(QString inviteUrl READ inviteUrl CONSTANT)
  Q_PROPERTY(QString qrSource READ qrSource CONSTANT)

 public:
  struct Deps {
    QString inviteUrl;
    // The "Copied" note; may be null.
    Navigator* navigator = nullptr;
    // The window a share sheet belongs to; may give null.
    std::function<QWindow*()> window;
    // Opens the system's share facility; the platform's (utils/share.h)
    // when empty.
    std::function<bool(const QString& title, const QString& text, QWindow* window)> share;
  };

  static constexpr int kNoteMs = 4000;

  explicit ShareSheetModel(Deps deps, QObject* parent = nullptr);

  QString inviteUrl() const { return m_deps.inviteUrl; }
  QString qrSource() const;

  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void share();

 private:
  void noteCopied();

  Deps m_deps;
};

}  // namespace drovel::app
