// Benchmark of the send paths (see bench/README.md, "bench/app_send"):
//   send_bench [PATHS]
// A drop of PATHS real files (default 10,000) onto an open review
//    dialog: the real SendReviewDialog, opened by the real SendFlows
//    through the real Navigator in an offscreen window, gets real drag and
//    drop events (QDragEnterEvent, QDragMoveEvent, QDropEvent with the
//    files' URLs) through a DropArea in the window's overlay, as the
//    program's window routes them. Reported: the user-interface thread's
//    CPU time from the drop until the batch's sizes are stored (delivery,
//    the one model insert, the store step and what the window drew
//    meanwhile), the wall time of the drop event and until the sizes were
//    stored, and how many list rows the view built.
// Nothing is reached over the network.
#include <time.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bridge/event_stream_client.h"
#include "bridge/http_bridge.h"
#include "navigation/drop_router.h"
#include "navigation/navigator.h"
#include "pages/devices/send_flows.h"
#include "pages/devices/send_review.h"
#include "providers/live_state_store.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "theme/app_theme.h"

using namespace drovel::app;

namespace {

class NoHistory : public HistoryStorage {
 public:
  void save(const RecentResults&) override {}
  QCoro::Task<std::optional<RecentResults>> load(QString, QDateTime) override { co_return std::nullopt; }
};

class NoPicker : public FilePicker {
 public:
  QCoro::Task<std::optional<QStringList>> pickFiles(bool) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> pickDirectory(QString) override { co_return std::nullopt; }
};

// The program's window as far as drops go (Main.qml): the navigator's host
// and, while a dialog is open, a DropArea in the overlay that hands drops
// to the router.
const QByteArray kWindow = R"(
  import QtQuick
  import QtQuick.Controls.Material
  import QtQuick.Controls
  import Drovel
  ApplicationWindow {
      id: window
      required property Navigator navigator
      required property DropRouter drops
      width: 1024; height: 760; visible: true
      NavigatorHost { anchors.fill: parent; navigator: window.navigator }
      DropArea {
          parent: Overlay.overlay
          anchors.fill: parent
          z: 999
          enabled: window.navigator ? window.navigator.openPopups > 0 : false
          keys: ["text/uri-list"]
          onEntered: (drag) => { drag.accept(Qt.CopyAction); window.drops.dragEntered() }
          onExited: window.drops.dragLeft()
          onDropped: (drop) => { window.drops.dropped(drop.urls); drop.accept(Qt.CopyAction) }
      }
  })";

qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = findItem(c, name)) return hit;
  return nullptr;
}

int countRows(QQuickItem* root) {
  if (!root) return 0;
  int n = root->objectName().startsWith(QLatin1String("reviewRow_")) ? 1 : 0;
  for (QQuickItem* c : root->childItems()) n += countRows(c);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int paths = args.value(1, QStringLiteral("10000")).toInt();

  // ---- a drop onto the review dialog
  QTemporaryDir dir;
  QList<QUrl> urls;
  urls.reserve(paths);
  for (int i = 0; i < paths; ++i) {
    const QString p = dir.filePath(QStringLiteral("f-%1.bin").arg(i));
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(QByteArray(i % 4096, 'x'));
    urls << QUrl::fromLocalFile(p);
  }
  const QString first = dir.filePath(QStringLiteral("first.txt"));
  QFile(first).open(QIODevice::WriteOnly);

  QtScheduler clock;
  QtHttpClient http;
  PreferenceStore prefs(dir.filePath(QStringLiteral("app.ini")));
  SettingsNotifier settings(prefs);
  NoHistory storage;
  const auto deadPort = [] { return 9; };
  HttpBridge bridge(http, deadPort, clock);
  EventStreamClient stream({clock, http, deadPort});
  LiveStateStore live({clock, stream});
  TransferHistoryStore history({clock, live, storage, settings, bridge});
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  AppTheme theme;
  AppTheme::install(&engine, &theme);
  Navigator navigator(&engine, clock);
  DropRouter drops;
  NoPicker picker;
  engine.setInitialProperties({{"navigator", QVariant::fromValue(&navigator)}, {"drops", QVariant::fromValue(&drops)}});
  engine.loadData(kWindow);
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  SendFlows flows({clock, live, history, bridge, navigator, picker}, &drops);
  auto reviewing = flows.review(QStringLiteral("Beta"), {SendItem::fromPath(first)});
  NavHandle* dialog = navigator.topPopup();
  if (!dialog) return 1;
  auto* model = dialog->item()->property("review").value<SendReviewModel*>();
  QElapsedTimer wait;
  wait.start();
  while (model->pendingBatches() > 0 && wait.elapsed() < 30000) app.processEvents(QEventLoop::AllEvents, 10);
  // Let the dialog's entrance settle.
  for (QElapsedTimer t; !t.isValid() || t.elapsed() < 500;) {
    if (!t.isValid()) t.start();
    app.processEvents(QEventLoop::AllEvents, 10);
  }

  QQuickItem* list = findItem(dialog->item()->property("contentItem").value<QQuickItem*>(), QStringLiteral("reviewList"));
  const QPoint at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2)).toPoint();
  QMimeData mime;
  mime.setUrls(urls);

  QElapsedTimer t;
  qint64 storeWall = 0;
  QObject::connect(model, &SendReviewModel::metadataStored, [&] { storeWall = t.nsecsElapsed(); });
  const qint64 cpu0 = threadCpuNs();
  t.start();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
  const qint64 dropStart = t.nsecsElapsed();
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
  const qint64 dropWall = t.nsecsElapsed() - dropStart;
  const int listed = model->count();
  while (model->pendingBatches() > 0 && t.elapsed() < 60000) app.processEvents(QEventLoop::AllEvents, 10);
  const qint64 cpu = threadCpuNs() - cpu0;
  app.processEvents();
  std::printf("drop of %d paths onto the review dialog: %d rows listed, %s\n", paths, listed,
              qPrintable(model->summary()));
  std::printf("  user-interface thread CPU, drop to sizes stored:  %8.2f ms (target <= 50)\n", ms(cpu));
  std::printf("  wall time of the drop event (delivery and insert): %8.2f ms\n", ms(dropWall));
  std::printf("  wall time from the drop to the sizes stored:       %8.2f ms (a worker reads them)\n", ms(storeWall));
  std::printf("  list rows built by the view: %d of %d\n", countRows(list), model->count());
  dialog->close();

  return 0;
}
