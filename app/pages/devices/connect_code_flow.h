#pragma once
// The connect-code sheet: this device's connect code as a QR code and a
// copyable "drovel://" link, and a field that reaches another device by
// its code or link. The devices screen's actions open it with
// connectByCode (DevicesActions::showConnectCode); the sheet only calls
// the request's resolve and onConnected, the daemon does the rest (it
// reads codes and links, and trusts the device it finds).
//
// Beyond the plain procedure: after a successful resolve the sheet closes
// by its own handle (never "whatever is on top", which may be an incoming
// transfer's dialog that opened meanwhile), then onConnected runs after
// the current frame; a resolve that ends after the sheet was closed is
// dropped without a word.
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

#include "pages/devices/devices_actions.h"

namespace drovel::app {

class NavHandle;
class Navigator;

class ConnectCodeSheetViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by connectByCode")

  Q_PROPERTY(QString connectCode READ connectCode CONSTANT)
  // "drovel://" and the code; "" without a code.
  Q_PROPERTY(QString qrPayload READ qrPayload CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString title MEMBER m_title CONSTANT)
  Q_PROPERTY(QString subtitle MEMBER m_subtitle CONSTANT)
  Q_PROPERTY(QString copyLinkText MEMBER m_copyLinkText CONSTANT)
  Q_PROPERTY(QString connectTitle MEMBER m_connectTitle CONSTANT)
  Q_PROPERTY(QString hint MEMBER m_hint CONSTANT)
  Q_PROPERTY(QString resolvingText READ resolvingText CONSTANT)

 public:
  static constexpr int kCopiedNoteMs = 2000;

  ConnectCodeSheetViewModel(DevicesActions::ConnectCodeRequest request, Navigator* navigator,
                            QObject* parent = nullptr);

  QString connectCode() const { return m_request.ownCode; }
  QString qrPayload() const;
  bool loading() const { return m_loading; }
  QString error() const { return m_error; }
  QString resolvingText() const { return m_request.searchingText; }
  void setHandle(NavHandle* handle);

  // The image source of the QR code of qrPayload, drawn in `colour`.
  Q_INVOKABLE QString qrSource(const QColor& colour) const;
  // Resolves the typed text, trimmed (nothing for blanks, or while a
  // resolve runs); the case and form are left to the daemon.
  Q_INVOKABLE void submit(const QString& text);
  Q_INVOKABLE void copyLink();

  QCoro::Task<void> resolve(QString code);

 signals:
  void loadingChanged();
  void errorChanged();

 private:
  void setLoading(bool on);
  void setError(const QString& text);

  DevicesActions::ConnectCodeRequest m_request;
  QPointer<Navigator> m_navigator;
  QPointer<NavHandle> m_handle;
  bool m_loading = false;
  QString m_error;
  QString m_title, m_subtitle, m_copyLinkText, m_connectTitle, m_hint, m_selfText;
};

// Opens the connect-code sheet for `request` as a bottom sheet; its model
// lives as long as the sheet. Null when it could not be opened.
NavHandle* connectByCode(Navigator& navigator, const DevicesActions::ConnectCodeRequest& request);

}  // namespace drovel::app
