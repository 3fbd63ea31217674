#pragma once
// The history screens' view of the disk, one for the process (made by the
// application root): the disk itself, the cards' probe cache in front of
// it, the path rules over that cache, and the live-photo recognizer with
// its caches. The recognizer probes the disk itself, not the cards' cache
// (which is the user-interface thread's only): the folder page recognises
// on a worker, and the recognizer's own caches look again at folders that
// changed.
#include "motion/motion_recognizer.h"
#include "pages/history/history_paths.h"
#include "pages/history/history_probe_cache.h"
#include "utils/file_probe.h"

namespace drovel::app {

struct HistoryDisk {
  DiskFileProbe disk;
  HistoryProbeCache cache{disk};
  HistoryPathResolver paths{cache};
  HistoryPathResolver diskPaths{disk};
  MotionRecognizer recognizer{diskPaths};
};

}  // namespace drovel::app
