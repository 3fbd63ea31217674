#pragma once
// The send flows wired as the application wires them, for their tests:
// tests/app/fake_daemon.py behind the real bridge (real HTTP, real time),
// the live state and the history in virtual time (fed line by line), the
// real Navigator in an offscreen window with the real dialogs and sheets,
// a DropRouter and a scripted file picker.
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "navigation/drop_router.h"
#include "navigation/navigator.h"
#include "pages/devices/send_flows.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/scripted_picker.h"
#include "theme/app_theme.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

class SendRig {
 public:
  // Starts the fake daemon and loads the window; check ok() after.
  SendRig();
  ~SendRig();
  bool ok() const { return m_ok; }

  // A fresh live state, history and flows (the window and daemon stay).
  void reset();
  // Closes every dialog and sheet still open and clears the notes.
  void closeAll();

  // ---- the daemon
  // Replaces the fake daemon's routes and forgets what it saw.
  void control(const Json& routes);
  // The requests it saw, as "METHOD /path"; the bodies of one path.
  QStringList asked() const;
  QList<Json> bodies(const QString& methodAndPath) const;

  // ---- the live state
  void feed(const QByteArray& line);
  void snapshot(const Json& devices, const Json& sessions = Json::array());
  void event(const Json& event);
  // Puts `entries` in the history, newest first.
  void setHistory(const RecentResults& entries);
  static Json device(const char* id, const char* name, const char* ip, bool trusted = false,
                     const char* status = "online", qint64 port = 53317);

  // ---- dialogs and sheets
  // Waits (up to 30 s) for an open dialog or sheet whose item has that
  // objectName and returns its handle; null when none came.
  NavHandle* waitFor(const QString& objectName);
  // The item of that name inside the dialog or sheet.
  QQuickItem* inside(NavHandle* h, const QString& name) const;
  // Emits the button's clicked(), as a click would.
  bool press(NavHandle* h, const QString& button);
  // Waits until the handle has closed.
  bool waitClosed(NavHandle* h);
  NavHandle* topPopup() const { return navigator->topPopup(); }

  // Runs `task` to its end, moving virtual time 16 ms per turn and
  // processing real events in between (up to 30 s of real time).
  bool finish(QCoro::Task<void> task);
  // The same for a condition.
  bool settle(const std::function<bool()>& done);
  // Moves virtual time until every queued note has been shown and gone.
  bool playOutNotes() { return settle([this] { return !notes().showing(); }); }

  NoteQueue& notes() { return *navigator->notes(); }
  // Every note shown since the last reset(): its text, and " [action]"
  // when it had an action button; with its duration in `noteDurations`.
  QStringList shownNotes;

  QTemporaryDir dir;
  std::unique_ptr<FakeDaemonProcess> fake;
  VirtualScheduler clock;
  QtScheduler real;
  QtHttpClient http;
  std::unique_ptr<PreferenceStore> prefs;
  std::unique_ptr<SettingsNotifier> settings;
  std::unique_ptr<HistoryStorage> storage;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<QQmlApplicationEngine> engine;
  std::unique_ptr<AppTheme> theme;
  std::unique_ptr<Navigator> navigator;
  DropRouter drops;
  ScriptedFilePicker picker;
  std::unique_ptr<EventStreamClient> stream;
  std::unique_ptr<LiveStateStore> live;
  std::unique_ptr<TransferHistoryStore> history;
  std::unique_ptr<SendFlows> flows;
  int multiSelectExits = 0;

 private:
  bool m_ok = false;
  int m_lastSerial = -1;
};

}  // namespace drovel::app::testing
