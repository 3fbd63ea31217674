#pragma once
// Lists one folder for the folder page: its entries, what each is now,
// their sizes and times, the live photos among them, scoped to one
// transfer at the base folder. The work runs on a worker thread; the
// caller awaits an immutable listing.
//
// Every load asks the disk again about every path it shows, so an item
// deleted since the last load reads as gone and one that appeared since
// is listed: nothing about a path's type is kept between loads. A path
// that cannot be examined reads as not found. Live-photo recognition goes
// through the process's recognizer, whose findings follow the folders'
// modification times.
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "motion/motion_recognizer.h"
#include "pages/folder/folder_rows.h"
#include "utils/file_probe.h"

namespace drovel::app {

// What is at the path now (links followed), with its size and modification
// time; NotFound and no stat when either cannot be read.
PathFacts statPath(const QString& path);

// The whole listing of `folder`, synchronously; none when the folder
// exists but cannot be listed. `disk` and `recognizer` are safe to use from
// the calling thread.
std::optional<FolderListing> listFolder(const FolderScope& scope, const QString& folder, FileProbe& disk,
                                        MotionRecognizer& recognizer);

class FolderLoader {
 public:
  // Both outlive every load (they are the process's).
  FolderLoader(FolderScope scope, FileProbe& disk, MotionRecognizer& recognizer)
      : m_scope(std::move(scope)), m_disk(disk), m_recognizer(recognizer) {}

  // listFolder() on a worker; none on failure.
  QCoro::Task<std::optional<FolderListing>> load(QString folder) const;

 private:
  FolderScope m_scope;
  FileProbe& m_disk;
  MotionRecognizer& m_recognizer;
};

}  // namespace drovel::app
