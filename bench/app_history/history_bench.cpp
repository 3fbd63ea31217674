// Benchmark of the history tab (see bench/README.md, "bench/app_history"):
//   history_bench [ENTRIES] [GONE] [FILES] [VISIBLE]
// A received history of ENTRIES results (default 10,000), GONE of them
// (default 1,000) whose files were moved away, over a download folder of
// FILES files (default 10,000) on disk, in a temporary folder. The real
// HistoryListModel reads it through the real HistoryProbeCache over a
// counting probe of the disk, refreshing as the history tab does. Reported,
// for each step, the time and what reached the disk (path types, folder
// listings, modification times):
//  1. opening the tab: the list applied and the VISIBLE (default 8) cards
//     on screen read;
//  2. one entry changed: the refresh and the cards on screen read again;
//  3. every card read once (scrolling through the whole list), which
//     searches the download folder for each gone entry;
//  4. the same after a refresh of the history (path types forgotten, the
//     folder unchanged);
//  5. the same after a file arrived in the download folder.
// Nothing is reached over the network.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "pages/history/history_list_model.h"
#include "pages/history/history_probe_cache.h"
#include "testsupport/file_probes.h"

using namespace drovel::app;

namespace {

struct Step {
  double ms;
  int types;
  int lists;
  int stamps;
  int downloadListings;
};

void print(const char* what, const Step& s) {
  std::printf("%-46s %9.2f ms  types %6d  listings %4d (download folder %d)  mtimes %6d\n", what, s.ms, s.types,
              s.lists, s.downloadListings, s.stamps);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int gone = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int visible = argc > 4 ? std::atoi(argv[4]) : 8;

  QTemporaryDir tmp;
  const QString dl = QDir(tmp.path()).filePath(QStringLiteral("dl"));
  QDir().mkpath(dl);
  for (int i = 0; i < files; ++i) {
    QFile f(QDir(dl).filePath(QStringLiteral("file%1.bin").arg(i)));
    f.open(QIODevice::WriteOnly);
  }
  // Entry i names file i; the gone ones name files that are not there
  // (moved away), whose stems a search may look for.
  RecentResults history;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 0; i < entries; ++i) {
    RecentTransferResult e;
    e.sessionId = QStringLiteral("s%1").arg(i);
    e.direction = Direction::Receive;
    e.state = SessionState::fromText(QStringLiteral("completed"));
    const QString name = i < gone ? QStringLiteral("moved%1.jpg").arg(i) : QStringLiteral("file%1.bin").arg(i % files);
    e.topLevelNames = {name};
    e.itemCount = 1;
    e.totalBytes = 1000 + i;
    e.openPath = QDir(dl).filePath(name);
    e.revealPath = dl;
    e.rootPaths = {QDir(dl).filePath(name)};
    e.createdAt = now.addSecs(-60 * i);
    history << e;
  }
  // Newest first: the gone entries at the end of the list.
  std::reverse(history.begin(), history.end());

  DiskFileProbe disk;
  testing::CountingFileProbe counting(disk);
  HistoryProbeCache cache(counting);
  HistoryListModel model(Direction::Receive, cache);

  auto refresh = [&](bool forgetTypes) {
    cache.beginPass();
    if (forgetTypes) cache.clearPathTypes();
    model.setHistory(history, dl, QDateTime::currentDateTimeUtc());
  };
  auto read = [&](int rows) {
    for (int r = 0; r < std::min(rows, model.rowCount()); ++r) model.data(model.index(r), HistoryListModel::TitleRole);
  };
  auto measure = [&](auto&& work) {
    counting.reset();
    QElapsedTimer t;
    t.start();
    work();
    return Step{double(t.nsecsElapsed()) / 1e6, counting.types(), counting.lists(), counting.stamps(),
                counting.listsByFolder().value(dl)};
  };

  std::printf("entries %d (gone %d), download folder of %d files, %d cards on screen\n", entries, gone, files,
              visible);
  print("1. open the tab (list + visible cards)", measure([&] {
          refresh(true);
          read(visible);
        }));
  history[2].totalBytes += 1;
  print("2. one entry changed (refresh + visible)", measure([&] {
          refresh(true);
          read(visible);
        }));
  print("3. every card read", measure([&] { read(model.rowCount()); }));
  history[0].totalBytes += 1;
  print("4. history refreshed, every card read", measure([&] {
          refresh(true);
          read(model.rowCount());
        }));
  {
    QFile f(QDir(dl).filePath(QStringLiteral("arrived.bin")));
    f.open(QIODevice::WriteOnly);
  }
  print("5. a file arrived, refresh, every card read", measure([&] {
          refresh(false);
          read(model.rowCount());
        }));
  std::printf("cards built %llu, rows announced as changed %llu\n", (unsigned long long)model.viewsBuilt(),
              (unsigned long long)model.changedRowsTotal());
  return 0;
}
