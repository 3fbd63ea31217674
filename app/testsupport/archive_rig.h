#pragma once
// The archive flows on a FakeDaemonRig (an 800 x 900 window, English), with
// a real LiveStateStore fed through its event-stream client; the flows'
// own time (polls, notes) is virtual.
#include <functional>
#include <memory>

#include "bridge/event_stream_client.h"
#include "pages/archive/archive_actions.h"
#include "providers/live_state_store.h"
#include "testsupport/fake_daemon_rig.h"

namespace drovel::app::testing {

struct ArchiveRig : FakeDaemonRig {
  ArchiveRig();
  ~ArchiveRig();
  bool start();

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

  std::unique_ptr<EventStreamClient> stream;
  std::unique_ptr<LiveStateStore> live;
  QStringList opened;    // what deps().openPath was asked for
  QStringList revealed;  // what deps().revealPath was asked for
};

}  // namespace drovel::app::testing
