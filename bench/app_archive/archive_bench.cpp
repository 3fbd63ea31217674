// Benchmark of the archive browser (see bench/README.md, "bench/app_archive"):
//   archive_bench [MEMBERS]
// A listing of MEMBERS members (default 200,000, the daemon's cap: about
// 20 MB of JSON) served by tests/app/fake_daemon.py on loopback and loaded
// by the real ArchiveBrowserModel through the real HttpBridge. Reported:
//  1. for reference, parsing the same text on the calling thread;
//  2. the browser's load: its time, and the longest stretch the thread
//     that runs the window's loop was kept busy meanwhile (a 1 ms timer's
//     largest gap);
//  3. level changes: down three levels to a folder of 1,000 files and back
//     up, and into and out of a flat folder that holds half the archive.
// Needs DROVEL_TEST_SOURCE_DIR (the fake daemon's folder). Nothing leaves
// the machine.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <cstdio>

#include "bridge/http_bridge.h"
#include "pages/archive/archive_browser.h"
#include "testsupport/fake_daemon_process.h"
#include "utils/scheduler.h"

using namespace drovel::app;
using namespace drovel::app::testing;

namespace {

// Half the members in one flat folder, the rest as 100 folders of 10
// folders of files.
Json listing(int members) {
  Json entries = Json::array();
  const int flat = members / 2;
  entries.push_back({{"name", "flat/"}, {"size", 0}, {"isDir", true}});
  for (int i = 1; i < flat; ++i)
    entries.push_back({{"name", "flat/IMG_" + std::to_string(100000 + i) + ".jpg"},
                       {"size", 1234567},
                       {"isDir", false},
                       {"modifiedAt", 1700000000000LL + i}});
  for (int i = flat; i < members; ++i) {
    const int n = i - flat;
    entries.push_back({{"name", "tree/folder-" + std::to_string(n / 10000) + "/sub-" + std::to_string(n / 1000 % 10) +
                                    "/file-" + std::to_string(n) + ".txt"},
                       {"size", 4321},
                       {"isDir", false},
                       {"modifiedAt", 1700000000000LL + i}});
  }
  return Json{{"entries", entries}, {"totalBytes", 0}, {"count", members}, {"encrypted", false}};
}

// The largest gap between the ticks of a 1 ms timer while `busy` holds.
struct LoopWatch {
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 worst = 0;
  QTimer timer;
  LoopWatch() {
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
  }
  void start() {
    clock.start();
    last = 0;
    worst = 0;
    timer.start();
  }
  void stop() { timer.stop(); }
};

double timed(const std::function<void()>& fn) {
  QElapsedTimer t;
  t.start();
  fn();
  return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int members = argc > 1 ? std::atoi(argv[1]) : 200000;

  const Json body = listing(members);
  const QByteArray text = dumpJson(body);
  std::printf("listing: %d members, %.1f MB of JSON\n", members, double(text.size()) / 1e6);
  Json parsed;
  std::printf("%-52s %9.1f ms\n", "parse on the calling thread (reference)",
              timed([&] { parsed = parseJson(text); }));
  parsed = Json();

  FakeDaemonProcess fake(Json{{"routes", {{"POST /fs/archive/list", Json{{"body", body}}}}}});
  if (!fake.start()) {
    std::fprintf(stderr, "the fake daemon did not start (is DROVEL_TEST_SOURCE_DIR set?)\n");
    return 1;
  }
  QtScheduler scheduler;
  QtHttpClient http;
  const int port = fake.port();
  HttpBridge bridge(http, [port] { return port; }, scheduler);

  for (int round = 0; round < 3; ++round) {
    ArchiveBrowserModel model({bridge, nullptr, nullptr}, QStringLiteral("/dl/big.zip"));
    LoopWatch watch;
    QElapsedTimer t;
    t.start();
    watch.start();
    auto loading = model.load();
    if (!QTest::qWaitFor([&] { return !model.loading(); }, 120000)) {
      std::fprintf(stderr, "the listing did not load\n");
      return 1;
    }
    watch.stop();
    std::printf("round %d: %-43s %9.1f ms  (longest loop stall %lld ms)\n", round + 1, "load: request, parse, index",
                double(t.nsecsElapsed()) / 1e6, static_cast<long long>(watch.worst));
    if (!model.errorText().isEmpty()) {
      std::fprintf(stderr, "%s\n", qPrintable(model.errorText()));
      return 1;
    }
    auto rowNamed = [&](const QString& name) {
      for (int i = 0; i < model.rowCount(); ++i)
        if (model.index(i).data(ArchiveBrowserModel::NameRole).toString() == name) return i;
      return -1;
    };
    std::printf("  %-60s %9.2f ms\n", "into tree/", timed([&] { model.activate(rowNamed("tree")); }));
    std::printf("  %-60s %9.2f ms\n", "into folder-0/", timed([&] { model.activate(rowNamed("folder-0")); }));
    // (The row count is read after the step: arguments have no order.)
    double ms = timed([&] { model.activate(rowNamed("sub-0")); });
    std::printf("  %-60s %9.2f ms  (%d rows)\n", "into sub-0/", ms, model.rowCount());
    std::printf("  %-60s %9.2f ms\n", "back to the top (three levels)", timed([&] {
                  model.back();
                  model.back();
                  model.back();
                }));
    ms = timed([&] { model.activate(rowNamed("flat")); });
    std::printf("  %-60s %9.2f ms  (%d rows)\n", "into flat/", ms, model.rowCount());
    std::printf("  %-60s %9.2f ms\n", "back to the top", timed([&] { model.back(); }));
  }
  return 0;
}
