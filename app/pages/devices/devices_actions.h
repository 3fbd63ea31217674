#pragma once
// What the devices screen hands over to other screens and sheets: the
// send paths, the text composer, the connect-code sheet, the diagnostics
// page, the invite sheet, the multi-device send and the drop routing. The
// program gives one implementation to the devices view-model.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

#include "bridge/models.h"

namespace drovel::app {

class DevicesActions {
 public:
  // What the connect-code sheet needs from the devices screen.
  struct ConnectCodeRequest {
    QString ownCode;  // "" while the own device is not known
    // Looks a typed code up (the bridge's connectByCode).
    std::function<QCoro::Task<QStringList>(QString)> resolve;
    // Called when a code connected a device.
    std::function<void()> onConnected;
    QString notFoundText;
    QString searchingText;
  };

  virtual ~DevicesActions() = default;

  virtual void pickAndSendFiles(const Device& device) = 0;
  virtual void showTextComposer(const Device& device) = 0;
  // Resends the device's failed send to its present address.
  virtual void retryPendingTransfer(const Device& device) = 0;
  // Sends the unfinished task of a history entry again (its Continue).
  virtual void continueTask(const QString& sessionId) { (void)sessionId; }
  virtual void showConnectCode(const ConnectCodeRequest& request) = 0;
  virtual void openDiagnostics() = 0;
  virtual void openInvite() = 0;
  // The selected device keys, in the order they were selected.
  virtual void sendToMultipleDevices(const QStringList& keys) = 0;
  virtual void showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) = 0;
};

class Navigator;

// Until those screens exist: every hand-over is logged and does nothing,
// except the connect-code sheet, which opens when a navigator is given.
class PendingDevicesActions : public DevicesActions {
 public:
  explicit PendingDevicesActions(Navigator* navigator = nullptr) : m_navigator(navigator) {}
  void pickAndSendFiles(const Device& device) override;
  void showTextComposer(const Device& device) override;
  void retryPendingTransfer(const Device& device) override;
  void showConnectCode(const ConnectCodeRequest& request) override;
  void openDiagnostics() override;
  void openInvite() override;
  void sendToMultipleDevices(const QStringList& keys) override;
  void showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) override;

 private:
  Navigator* m_navigator;
};

}  // namespace drovel::app
