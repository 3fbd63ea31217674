/*
 * Builds each store on references to members declared before it, so the declaration order in the
 * struct must stay, and sets the download folder last.
 */
#include "testsupport/history_rig.h"

namespace drovel::app::testing {

HistoryRig::HistoryRig(Scheduler& scheduler, std::function<int()> port, const QString& downloadDir)
    : prefs(dir.filePath("app.ini")),
      settings(prefs),
      bridge(http, port, scheduler),
      stream(EventStreamClient::Deps{scheduler, http, port}),
      live(LiveStateStore::Deps{scheduler, stream}),
      store(TransferHistoryStore::Deps{scheduler, live, storage, settings, bridge}) {
  settings.setDownloadDir(downloadDir);
}

}  // namespace drovel::app::testing
