/*
 * Wires the send flows to a fake daemon, a scripted picker and a real window, and lets a test feed
 * stream lines, press dialog buttons and read back the requests made. reset() rebuilds the stream
 * client, stores and flows for a fresh scenario. Dialogs need the real event loop while the stores
 * and flows are given a virtual clock, so settle() drives both together, and waiting for a dialog,
 * its closing or a task goes through it.
 */
#include "testsupport/send_rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include "testsupport/quick_items.h"
#include "testsupport/no_history.h"

namespace drovel::app::testing {

namespace {

// Completion is flagged even when the task throws, so finish() tells only that it ended, not that
// it succeeded.
QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  *done = true;
}

constexpr int kLimitMs = 30000;

}  // namespace

SendRig::SendRig() {
  Options options;
  options.requireToken = true;
  options.english = false;
  // After a failed start reset() is not reached, so the stores and flows stay null and m_ok is not
  // set.
  if (!start(options)) return;
  storage = std::make_unique<NoHistory>();
  QObject::connect(&notes(), &NoteQueue::currentChanged, navigator(), [this] {
    NoteQueue* n = &notes();
    // The signal can also come when no note is showing or for one already listed; the serial keeps
    // each showing to one entry.
    if (!n->showing() || n->serial() == m_lastSerial) return;
    m_lastSerial = n->serial();
    // A note "Sent" with the action "Undo" is listed as "Sent [Undo]".
    shownNotes << (n->actionText().isEmpty() ? n->text() : n->text() + QStringLiteral(" [") + n->actionText() + u']');
  });
  reset();
  m_ok = true;
}

SendRig::~SendRig() {
  closeAll();
  // Users go before what they use: the history refers to the live store, and the live store to the
  // stream. Popups are closed first, while the flows behind them still exist.
  flows.reset();
  history.reset();
  live.reset();
  stream.reset();
}

void SendRig::reset() {
  flows.reset();
  history.reset();
  live.reset();
  stream.reset();
  // Port and secret are passed as callbacks, so they are asked of the fake daemon when needed
  // instead of being fixed here.
  stream = std::make_unique<EventStreamClient>(EventStreamClient::Deps{clock, http, [this] { return fake->port(); }, [this] { return fake->apiToken(); }});
  live = std::make_unique<LiveStateStore>(LiveStateStore::Deps{clock, *stream});
  history = std::make_unique<TransferHistoryStore>(TransferHistoryStore::Deps{clock, *live, *storage, *settings, *bridge});
  picker.clear();
  multiSelectExits = 0;
  shownNotes.clear();
  flows = std::make_unique<SendFlows>(
      SendFlows::Deps{clock, *live, *history, *bridge, *navigator(), picker, [this] { ++multiSelectExits; }}, &drops);
  control(Json::object());
}

// Works without a window too, as after a failed start. Only real time passes in this wait; the
// virtual clock stands still. A popup that does not close in time ends the loop.
void SendRig::closeAll() {
  Navigator* nav = win ? navigator() : nullptr;
  while (NavHandle* h = nav ? nav->topPopup() : nullptr) {
    QPointer<NavHandle> p(h);
    h->close();
    if (!QTest::qWaitFor([&] { return !p || !p->isOpen(); }, kLimitMs)) break;
  }
  if (nav) nav->notes()->clear();
}

QStringList SendRig::asked() const {
  QStringList out;
  for (const Json& r : fake->requests()) out << fromStd(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// Compares the whole text, such as "POST /send", so a query string in the recorded path would have
// to be given as well.
QList<Json> SendRig::bodies(const QString& methodAndPath) const {
  QList<Json> out;
  for (const Json& r : fake->requests()) {
    if (fromStd(r["method"].get<std::string>() + " " + r["path"].get<std::string>()) != methodAndPath) continue;
    out << parseJson(QByteArray::fromStdString(r["body"].get<std::string>()));
  }
  return out;
}

void SendRig::feed(const QByteArray& line) {
  stream->handleLine(line);
  // Moves the clock by the store's throttle interval, so that an update held back for it is due
  // before the caller looks at the state.
  clock.advance(LiveStateStore::kThrottle);
}

// Sends a full state with a fixed own device and nothing pending, as a single "data: " line.
void SendRig::snapshot(const Json& devices, const Json& sessions) {
  Json j{{"type", "state"},
         {"self", Json{{"DeviceID", "self"}, {"DeviceName", "Desk"}, {"IP", "10.0.0.1"}, {"ConnectCode", "ABC123"},
                       {"Port", 53317}}},
         {"devices", devices},
         {"sessions", sessions},
         {"pending", nullptr}};
  feed("data: " + dumpJson(j));
}

void SendRig::event(const Json& e) {
  Json j = Json::object();
  j["type"] = "transfer_event";
  j["event"] = e;
  feed("data: " + dumpJson(j));
}

void SendRig::setHistory(const RecentResults& entries) {
  // Ignores the current list, so the entries replace it instead of being added.
  history->modify([&](const RecentResults&) { return std::optional<RecentResults>(entries); });
}

Json SendRig::device(const char* id, const char* name, const char* ip, bool trusted, const char* status, qint64 port) {
  return Json{{"deviceId", id}, {"deviceName", name}, {"ip", ip}, {"port", port}, {"status", status},
              {"platform", "linux"}, {"lastSeenAt", "2024-01-01T00:00:00Z"}, {"trusted", trusted}};
}

// Looks at the top popup only: one covered by another is not found, and the result is null after
// the limit.
NavHandle* SendRig::waitFor(const QString& objectName) {
  NavHandle* found = nullptr;
  settle([&] {
    NavHandle* h = navigator()->topPopup();
    if (h && h->isOpen() && h->item() && h->item()->objectName() == objectName) found = h;
    return found != nullptr;
  });
  return found;
}

QQuickItem* SendRig::inside(NavHandle* h, const QString& name) const {
  if (!h || !h->item()) return nullptr;
  QQuickItem* content = h->item()->property("contentItem").value<QQuickItem*>();
  if (QQuickItem* hit = findItem(content, name)) return hit;
  // A dialog's header and footer sit beside its content.
  for (const char* part : {"header", "footer"}) {
    if (QQuickItem* hit = findItem(h->item()->property(part).value<QQuickItem*>(), name)) return hit;
  }
  return nullptr;
}

bool SendRig::press(NavHandle* h, const QString& button) {
  QQuickItem* b = inside(h, button);
  // The signal is invoked directly, without a mouse event, so a disabled button has to be refused
  // here.
  if (!b || !b->isEnabled()) return false;
  return QMetaObject::invokeMethod(b, "clicked");
}

bool SendRig::waitClosed(NavHandle* h) {
  QPointer<NavHandle> p(h);
  return settle([&] { return !p || !p->isOpen(); });
}

bool SendRig::settle(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    // The limit counts real time, while each round adds 16 virtual milliseconds: a 3 s virtual
    // timer is due after 188 rounds.
    if (t.elapsed() > kLimitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    clock.advance(std::chrono::milliseconds(16));
    QTest::qWait(1);
  }
  return true;
}

bool SendRig::finish(QCoro::Task<void> task) {
  // Shared with the coroutine, which may still write to it after a timeout has ended this call.
  auto done = std::make_shared<bool>(false);
  auto running = track(std::move(task), done);
  return settle([&] { return *done; });
}

}  // namespace drovel::app::testing
