// Benchmark of the incoming-transfer confirmation (see bench/README.md,
// "bench/app_receive"):
//   receive_bench [ENTRIES] [RUNS]
// A pending receive of ENTRIES manifest entries (default 100,000: half of
// them spread over 100 top-level folders, a quarter single files, a
// quarter in a backslash-separated folder, plus one directory entry per
// folder) is read from its JSON RUNS times (default 20), and each time
// grouped for the dialog and turned into the dialog's model (one row per
// group, its texts made). Reported: the median and the worst of reading,
// grouping and the whole model, all on the calling (user-interface) thread.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bridge/models.h"
#include "shell/shell_prompts.h"
#include "utils/json.h"

using namespace drovel::app;

namespace {

Json manifest(int entries) {
  Json files = Json::array();
  for (int f = 0; f < 100; ++f)
    files.push_back(Json{{"kind", "directory"}, {"name", "folder" + std::to_string(f)},
                         {"relativePath", "folder" + std::to_string(f)}});
  for (int i = 0; i < entries; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::string rel;
    switch (i % 4) {
      case 0:
      case 1: rel = "folder" + std::to_string(i % 100) + "/sub/" + name; break;
      case 2: rel = name; break;
      default: rel = "win" + std::to_string(i % 7) + "\\" + name; break;
    }
    files.push_back(Json{{"kind", "file"}, {"name", name}, {"relativePath", rel}, {"size", 1000 + i}});
  }
  return Json{{"sessionId", "s-bench"}, {"remoteDeviceId", "dev-B"}, {"remoteDeviceName", "Beta"}, {"files", files}};
}

struct Stats {
  std::vector<double> ms;
  void add(qint64 ns) { ms.push_back(ns / 1e6); }
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %8.2f ms   worst %8.2f ms\n", what, ms[ms.size() / 2], ms.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const Json json = manifest(entries);

  Stats read, group, model;
  qsizetype rows = 0;
  for (int r = 0; r < runs; ++r) {
    QElapsedTimer t;
    t.start();
    const PendingReceive pending = PendingReceive::fromJson(json);
    read.add(t.nsecsElapsed());

    t.restart();
    const QList<PendingGroup> groups = groupPendingFiles(pending.files);
    group.add(t.nsecsElapsed());

    t.restart();
    ReceiveConfirmPrompt prompt(pending, {});
    model.add(t.nsecsElapsed());
    rows = prompt.property("rows").toList().size();
    if (groups.size() != rows) return 1;
  }
  std::printf("%d entries, %lld rows, %d runs\n", entries, static_cast<long long>(rows), runs);
  read.print("read the pending receive");
  group.print("group the entries");
  model.print("the dialog's model");
  return 0;
}
