#pragma once
// The settings tab: the own device as the daemon reports it, every user
// setting, and the way to the diagnostics page, the update check, the
// invite sheet and the about page. Texts that depend on a value are
// decided here, in the active language.
//
// How a change reaches the daemon:
//  - device name, conflict strategy, theme, language: stored only (the
//    shell forwards name and strategy to the daemon);
//  - download folder: stored, then the daemon is restarted with it (the
//    manager restarts only when a value differs);
//  - "Confirm Before Receiving" and "Integrity Check": stored, taken by the
//    daemon manager for its next start, and posted to the running daemon
//    (/config/receive-confirm, /config/integrity-check). They never
//    restart the daemon: a restart would break the transfers in flight.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "bridge/daemon_manager.h"
#include "pages/settings/restarting_switch.h"
#include "providers/live_state_store.h"
#include "providers/remote_config/update_checker.h"
#include "providers/settings_provider.h"
#include "utils/file_dialogs.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LanguageController;
class Navigator;

class SettingsPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

  Q_PROPERTY(bool hasSelf READ hasSelf NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
  Q_PROPERTY(QString connectCode READ connectCode NOTIFY changed)
  Q_PROPERTY(QString downloadDir READ downloadDir NOTIFY changed)
  Q_PROPERTY(QString conflictLabel READ conflictLabel NOTIFY changed)
  Q_PROPERTY(QString themeLabel READ themeLabel NOTIFY changed)
  Q_PROPERTY(QString languageLabel READ currentLanguageLabel NOTIFY changed)
  Q_PROPERTY(QString confirmSubtitle READ confirmSubtitle NOTIFY changed)
  Q_PROPERTY(QString integritySubtitle READ integritySubtitle NOTIFY changed)
  Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY changed)
  Q_PROPERTY(RestartingSwitchModel* confirmSwitch READ confirmSwitch CONSTANT)
  Q_PROPERTY(RestartingSwitchModel* integritySwitch READ integritySwitch CONSTANT)

 public:
  using DaemonCall = std::function<QCoro::Task<void>(DaemonManager::RestartArgs)>;

  struct Deps {
    Scheduler& scheduler;
    SettingsNotifier& settings;
    LiveStateStore& live;
    DrovelBridge& bridge;
    FileDialogs& dialogs;
    UpdateChecker& updates;
    // Dialogs, sheets and notes; may be null (nothing opens).
    Navigator* navigator = nullptr;
    // Texts follow it; may be null.
    LanguageController* language = nullptr;
    // DaemonManager::restart.
    DaemonCall restartDaemon;
    // DaemonManager::keepForNextStart.
    DaemonCall keepDaemonSettings;
    std::function<void()> openDiagnostics;
    std::function<void()> openAbout;
    std::function<void()> openInvite;
  };

  static constexpr int kNoteMs = 2000;

  explicit SettingsPageModel(Deps deps, QObject* parent = nullptr);

  bool hasSelf() const;
  QString deviceName() const;
  QString deviceId() const;
  QString connectCode() const;
  QString downloadDir() const { return m_deps.settings.value().downloadDir; }
  QString conflictLabel() const;
  QString themeLabel() const;
  QString currentLanguageLabel() const;
  QString confirmSubtitle() const;
  QString integritySubtitle() const;
  bool hasUpdate() const { return m_deps.updates.value().hasUpdate(); }
  RestartingSwitchModel* confirmSwitch() { return &m_confirm; }
  RestartingSwitchModel* integritySwitch() { return &m_integrity; }

  // ---- the rows' actions (each returns at once; the flows below are the
  // same, awaitable)
  Q_INVOKABLE void editDeviceName() { auto r = editDeviceNameFlow(); }
  Q_INVOKABLE void copyConnectLink();
  Q_INVOKABLE void pickDownloadDir() { auto r = pickDownloadDirFlow(); }
  Q_INVOKABLE void chooseConflictStrategy() { auto r = chooseConflictStrategyFlow(); }
  Q_INVOKABLE void chooseTheme() { auto r = chooseThemeFlow(); }
  Q_INVOKABLE void chooseLanguage() { auto r = chooseLanguageFlow(); }
  Q_INVOKABLE void checkForUpdates() { auto r = checkForUpdatesFlow(); }
  Q_INVOKABLE void openDiagnostics();
  Q_INVOKABLE void openInvite();
  Q_INVOKABLE void openAbout();

  QCoro::Task<void> editDeviceNameFlow();
  QCoro::Task<void> pickDownloadDirFlow();
  QCoro::Task<void> chooseConflictStrategyFlow();
  QCoro::Task<void> chooseThemeFlow();
  QCoro::Task<void> chooseLanguageFlow();
  QCoro::Task<void> checkForUpdatesFlow();

  // What the two switches do with a new value.
  QCoro::Task<void> applyReceiveConfirm(bool enabled);
  QCoro::Task<void> applyIntegrityCheck(bool enabled);

 signals:
  void changed();

 private:
  QCoro::Task<QVariant> choose(const QString& title, const QVariantList& rows);
  void note(const QString& text);

  Deps m_deps;
  RestartingSwitchModel m_confirm;
  RestartingSwitchModel m_integrity;
};

}  // namespace drovel::app
