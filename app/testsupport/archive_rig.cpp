/*
 * Adds an event stream and a live-state store to the base rig, and gives tests the means to drive
 * the archive flows. start() must succeed before the other methods are used, since they
 * dereference what it builds. Events are fed to the stream client by hand, while time moves only
 * when advanceUntil() steps the virtual clock.
 */
#include "testsupport/archive_rig.h"

#include <QTest>

namespace drovel::app::testing {

ArchiveRig::ArchiveRig() = default;

ArchiveRig::~ArchiveRig() {
  // The window goes first, while the store its pages may use still exists, and the store goes
  // before the stream it refers to. Left to the base destructor, the window would outlive both.
  language.reset();
  win.reset();
  live.reset();
  stream.reset();
}

bool ArchiveRig::start() {
  Options options;
  options.height = 900;
  if (!FakeDaemonRig::start(options)) return false;
  const int port = fake->port();
  stream = std::make_unique<EventStreamClient>(EventStreamClient::Deps{clock, http, [port] { return port; }});
  live = std::make_unique<LiveStateStore>(LiveStateStore::Deps{clock, *stream});
  return true;
}

QList<Json> ArchiveRig::bodies(const char* path) const {
  QList<Json> out;
  for (const Json& r : fake->requests()) {
    if (r["path"] != path) continue;
    const std::string body = r["body"].get<std::string>();
    // A request without a body still takes a place in the list, so positions match the order of
    // the requests.
    out << (body.empty() ? Json() : parseJson(QByteArray::fromStdString(body)));
  }
  return out;
}

bool ArchiveRig::advanceUntil(const std::function<bool()>& pred) {
  return QTest::qWaitFor(
      [&] {
        if (pred()) return true;
        clock.advance(archive_ui::kPollInterval);
        // Virtual time alone can't bring in HTTP replies, so the event loop gets 5 ms of real time
        // after each step.
        QTest::qWait(5);
        return pred();
      },
      30000);
}

NavHandle* ArchiveRig::popupNamed(const QString& objectName) {
  (void)QTest::qWaitFor(
      [&] {
        NavHandle* top = win->navigator->topPopup();
        return top && top->item() && top->item()->objectName() == objectName;
      },
      30000);
  // The wait's result is dropped and the top popup is looked up again, so a timeout or another
  // popup gives null.
  NavHandle* top = win->navigator->topPopup();
  return top && top->item() && top->item()->objectName() == objectName ? top : nullptr;
}

void ArchiveRig::progressEvent(qint64 count) {
  const Json ev{{"type", "extract_progress"}, {"direction", "receive"}, {"fileCount", count}, {"message", "f"}};
  stream->handleLine("data: " + dumpJson(Json{{"type", "transfer_event"}, {"event", ev}}));
}

ArchiveDeps ArchiveRig::deps() {
  return ArchiveDeps{win->navigator.get(),
                     *bridge,
                     clock,
                     *live,
                     *prefs,
                     nullptr,
                     [this](QString path) -> QCoro::Task<void> {
                       opened << path;
                       co_return;
                     },
                     [this](QString path) -> QCoro::Task<void> {
                       revealed << path;
                       co_return;
                     }};
}

}  // namespace drovel::app::testing
