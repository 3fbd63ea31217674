#pragma once
// The send flows wired as the application wires them, for their tests: a
// FakeDaemonRig whose fake daemon demands the API secret (no language
// controller), the live state and the history in virtual time (fed line
// by line), the real dialogs and sheets, a DropRouter and a scripted file
// picker.
#include <QQuickItem>
#include <chrono>
#include <memory>

#include "bridge/event_stream_client.h"
#include "navigation/drop_router.h"
#include "pages/devices/send_flows.h"
#include "providers/live_state_store.h"
#include "providers/transfer_history_store.h"
#include "testsupport/fake_daemon_rig.h"
#include "testsupport/scripted_picker.h"

namespace drovel::app::testing {

class SendRig : public FakeDaemonRig {
 public:
  // Starts the fake daemon and loads the window; check ok() after.
  SendRig();
  ~SendRig();
  bool ok() const { return m_ok; }

  // A fresh live state, history and flows (the window and daemon stay).
  void reset();
  // Closes every dialog and sheet still open and clears the notes.
  void closeAll();

  // ---- the daemon (control() replaces its routes)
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
  NavHandle* topPopup() const { return navigator()->topPopup(); }

  // Runs `task` to its end, moving virtual time 16 ms per turn and
  // processing real events in between (up to 30 s of real time).
  bool finish(QCoro::Task<void> task);
  // The same for a condition.
  bool settle(const std::function<bool()>& done);
  // Moves virtual time until every queued note has been shown and gone.
  bool playOutNotes() { return settle([this] { return !notes().showing(); }); }

  // Every note shown since the last reset(): its text, and " [action]"
  // when it had an action button; with its duration in `noteDurations`.
  QStringList shownNotes;

  std::unique_ptr<HistoryStorage> storage;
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
