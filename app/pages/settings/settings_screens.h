#pragma once
// The pages and the sheet that the settings tab leads to: the network
// diagnostics page, the about page and the invite sheet (the devices tab
// opens the first and the last too). Each opens through the Navigator with
// a view-model that lives as long as its page or sheet.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "bridge/bridge.h"
#include "pages/devices/devices_actions.h"
#include "providers/remote_config/remote_config_store.h"
#include "utils/scheduler.h"

class QWindow;

namespace drovel::app {

class LanguageController;
class Navigator;

class SettingsScreens : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    // Nothing opens while null.
    Navigator* navigator;
    DrovelBridge& bridge;
    Clock& clock;
    RemoteConfigStore& config;
    LanguageController* language = nullptr;
    QString inviteUrl;
    // The window a share sheet belongs to.
    std::function<QWindow*()> window;
  };

  explicit SettingsScreens(Deps deps, QObject* parent = nullptr);

  void openDiagnostics();
  void openAbout();
  void openInvite();

 private:
  Deps m_deps;
};

// The devices tab's hand-overs with its "Network Status" and "Don't have
// it yet?" going to these screens; every other one goes to `inner`.
class DevicesActionsWithScreens : public DevicesActions {
 public:
  DevicesActionsWithScreens(std::shared_ptr<DevicesActions> inner, SettingsScreens& screens)
      : m_inner(std::move(inner)), m_screens(screens) {}

  void pickAndSendFiles(const Device& device) override { m_inner->pickAndSendFiles(device); }
  void showTextComposer(const Device& device) override { m_inner->showTextComposer(device); }
  void retryPendingTransfer(const Device& device) override { m_inner->retryPendingTransfer(device); }
  void continueTask(const QString& sessionId) override { m_inner->continueTask(sessionId); }
  void showConnectCode(const ConnectCodeRequest& request) override { m_inner->showConnectCode(request); }
  void openDiagnostics() override { m_screens.openDiagnostics(); }
  void openInvite() override { m_screens.openInvite(); }
  void sendToMultipleDevices(const QStringList& keys) override { m_inner->sendToMultipleDevices(keys); }
  void showDropTargetPicker(const QList<Device>& devices, const QStringList& paths) override {
    m_inner->showDropTargetPicker(devices, paths);
  }

 private:
  std::shared_ptr<DevicesActions> m_inner;
  SettingsScreens& m_screens;
};

}  // namespace drovel::app
