#pragma once
// The dialogs and the sheet that the shell opens by itself (shell_reactions.h)
// and the rules they show: the confirmation of an incoming transfer, the
// prompt to forget a changed peer identity, and the sheet of a received
// text. Each dialog gets one of the objects below as its model: its texts
// are chosen in the active language when it is made, and its buttons call
// back into the shell, which answers the daemon and closes the dialog by
// its handle. Everything a peer sent (names, paths, texts) is shown as
// plain text.
#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>

#include "bridge/models.h"
#include "utils/json.h"

namespace drovel::app {

// ------------------------------------------------------------ the rules

// One row of an incoming transfer: a single file, or the top-level folder
// that holds some of its files.
struct PendingGroup {
  QString name;
  QString relativePath;  // a single file's path as sent; the folder's name for a group
  qint64 size = 0;
  int count = 0;
  bool isGroup = false;
  bool operator==(const PendingGroup&) const = default;
};

// The files of a pending receive grouped by top-level folder, in the
// order in which each single file or folder first appears. Entries of kind
// "directory" are left out. A missing name reads as "unknown", a missing
// path as "", a missing or negative size as 0; a folder's size saturates
// instead of overflowing.
QList<PendingGroup> groupPendingFiles(const QList<Json>& files);

// The device id named by a failure text of the form "... peer certificate
// mismatch for device:<id> ..." (letters, digits, "_" and "-"); none
// otherwise.
std::optional<QString> certificateMismatchDeviceId(const QString& message);

// The link a received text offers: the first "http://" or "https://" (lower
// case) up to the next white space, when it parses as an http or https URL
// with a host; none otherwise. Nothing else in the text is ever opened.
std::optional<QUrl> receivedTextLink(const QString& text);

// ------------------------------------------------------------ the dialogs

// The confirmation of one incoming transfer (ReceiveConfirmDialog.qml).
class ReceiveConfirmPrompt : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")

  Q_PROPERTY(QString title MEMBER m_title CONSTANT)
  Q_PROPERTY(QString heading MEMBER m_heading CONSTANT)
  Q_PROPERTY(QString deviceName MEMBER m_deviceName CONSTANT)
  Q_PROPERTY(QString sizeText MEMBER m_sizeText CONSTANT)
  // Each row: name, detail (the path, shown while a single file's row is
  // expanded; "" when there is nothing more to show), sizeText, countText
  // ("" unless a folder holds more than one file), isGroup.
  Q_PROPERTY(QVariantList rows MEMBER m_rows CONSTANT)
  Q_PROPERTY(bool showTrust MEMBER m_showTrust CONSTANT)
  Q_PROPERTY(QString trustText MEMBER m_trustText CONSTANT)
  Q_PROPERTY(QString acceptText MEMBER m_acceptText CONSTANT)
  Q_PROPERTY(QString declineText MEMBER m_declineText CONSTANT)
  Q_PROPERTY(bool trust READ trust WRITE setTrust NOTIFY trustChanged)
  // An answer is on its way: both buttons are disabled.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  struct Actions {
    std::function<void(bool trust)> accept;
    std::function<void()> decline;
  };

  ReceiveConfirmPrompt(const PendingReceive& pending, Actions actions, QObject* parent = nullptr);

  const QString& sessionId() const { return m_sessionId; }
  bool trust() const { return m_trust; }
  // Without a sender id there is nothing to trust: the choice stays false.
  void setTrust(bool trust);
  bool busy() const { return m_busy; }
  void setBusy(bool busy);

  Q_INVOKABLE void accept();
  Q_INVOKABLE void decline();

 signals:
  void trustChanged();
  void busyChanged();

 private:
  QString m_sessionId;
  Actions m_actions;
  QString m_title, m_heading, m_deviceName, m_sizeText, m_trustText, m_acceptText, m_declineText;
  QVariantList m_rows;
  bool m_showTrust = false;
  bool m_trust = false;
  bool m_busy = false;
};

// "Device Identity Changed" (IdentityChangedDialog.qml).
class IdentityChangedPrompt : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")

  Q_PROPERTY(QString title MEMBER m_title CONSTANT)
  Q_PROPERTY(QString text MEMBER m_text CONSTANT)
  Q_PROPERTY(QString cancelText MEMBER m_cancelText CONSTANT)
  Q_PROPERTY(QString confirmText MEMBER m_confirmText CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  struct Actions {
    std::function<void()> cancel;
    std::function<void()> confirm;
  };

  // `name`: the device's name, or its id when it has none.
  IdentityChangedPrompt(QString deviceId, const QString& name, Actions actions, QObject* parent = nullptr);

  const QString& deviceId() const { return m_deviceId; }
  bool busy() const { return m_busy; }
  void setBusy(bool busy);

  Q_INVOKABLE void cancel();
  Q_INVOKABLE void confirm();

 signals:
  void busyChanged();

 private:
  QString m_deviceId;
  Actions m_actions;
  QString m_title, m_text, m_cancelText, m_confirmText;
  bool m_busy = false;
};

// The sheet of a received text (ReceivedTextSheet.qml).
class ReceivedTextView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")

  Q_PROPERTY(QString title MEMBER m_title CONSTANT)
  Q_PROPERTY(QString copiedText MEMBER m_copiedText CONSTANT)
  Q_PROPERTY(QString text MEMBER m_text CONSTANT)
  Q_PROPERTY(bool hasLink READ hasLink CONSTANT)
  Q_PROPERTY(QString link READ linkText CONSTANT)
  Q_PROPERTY(QString copyAllText MEMBER m_copyAllText CONSTANT)
  Q_PROPERTY(QString openLinkText MEMBER m_openLinkText CONSTANT)

 public:
  struct Actions {
    std::function<void()> copyAll;
    std::function<void(QUrl)> openLink;
  };

  ReceivedTextView(QString text, Actions actions, QObject* parent = nullptr);

  bool hasLink() const { return m_link.has_value(); }
  QString linkText() const { return m_link ? m_link->toString() : QString(); }

  Q_INVOKABLE void copyAll();
  Q_INVOKABLE void openLink();

 private:
  QString m_text;
  std::optional<QUrl> m_link;
  Actions m_actions;
  QString m_title, m_copiedText, m_copyAllText, m_openLinkText;
};

}  // namespace drovel::app
