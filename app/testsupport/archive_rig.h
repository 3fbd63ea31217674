#pragma once
// The archive flows over the real bridge and tests/app/fake_daemon.py, a
// real LiveStateStore fed through its event-stream client, and a real
// Navigator in a window; the flows' own time (polls, notes) is virtual.
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "l10n/language_controller.h"
#include "pages/archive/archive_actions.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/navigator_window.h"

namespace drovel::app::testing {

struct ArchiveRig {
  ArchiveRig();
  ~ArchiveRig();
  bool start();

  // Replaces the fake's routes and forgets the requests seen so far.
  void routes(const Json& routes);
  // The requests to `path`, oldest first, each its JSON body.
  QList<Json> bodies(const char* path) const;
  // Moves the flows' clock on, one poll at a time, until `pred` holds
  // (30 s of real time at most).
  bool advanceUntil(const std::function<bool()>& pred);
  // The dialog or sheet on top when it is the one named `objectName`
  // (waits for it).
  NavHandle* popupNamed(const QString& objectName);
  // An "extract_progress" event with this count on the stream.
  void progressEvent(qint64 count);
  ArchiveDeps deps();
  NoteQueue& notes() { return *win->navigator->notes(); }
  Navigator* navigator() { return win->navigator.get(); }

  QTemporaryDir dir;
  std::unique_ptr<FakeDaemonProcess> fake;
  VirtualScheduler clock;
  QtScheduler real;
  QtHttpClient http;
  std::unique_ptr<PreferenceStore> prefs;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<EventStreamClient> stream;
  std::unique_ptr<LiveStateStore> live;
  std::unique_ptr<NavigatorWindow> win;
  // English with its plural forms ("1 file", "2 files").
  std::unique_ptr<LanguageController> language;
  QStringList opened;    // what deps().openPath was asked for
  QStringList revealed;  // what deps().revealPath was asked for
};

}  // namespace drovel::app::testing
