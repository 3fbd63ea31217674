// Session control across a real transfer between two managers on loopback:
// pauses from either end that outlast the idle time-out, the receive
// exchanges the engine lists, the hook told of a peer's control requests,
// and a transfer port bound before anything accepts on it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/sys_net.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "transfer/engine.h"
#include "transfer/funcsink.h"
#include "transfer/manager.h"

namespace drovel::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Context;

// A receiving manager whose per-file callback takes the bytes slowly (so a
// transfer lasts long enough to be steered) and counts them, and a sending
// manager; both listen, so that each can send the other side requests.
struct Loop {
  common::testing::ScratchDir scratch;
  fs::path dir = fs::u8path(scratch.path());
  std::shared_ptr<Manager> rx, tx;
  std::atomic<int64_t> received{0};
  std::vector<std::thread> listeners;
  Context ctx;
  common::CancelFunc cancel;

  explicit Loop(Knobs k) {
    (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", scratch.path());
    rx = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
    tx = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
    rx->SetSelfIdentity("rx", "RX", "linux");
    tx->SetSelfIdentity("tx", "TX", "linux");
    std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    auto slow_sink = std::make_shared<FuncSink>();
    slow_sink->write = [this](const protocol::FileMetadata&, ByteReader& r) -> Result<std::string> {
      char buf[16384];
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n.ok()) return n.error();
        if (*n == 0) return std::string("/dev/null");
        received += static_cast<int64_t>(*n);
        std::this_thread::sleep_for(1ms);
      }
    };
    EXPECT_TRUE(rx->OpenListener().ok());
    EXPECT_TRUE(tx->OpenListener().ok());
    rx->SetReceiveSink(slow_sink);
    listeners.emplace_back([this, c = ctx] { (void)rx->Listen(c); });
    listeners.emplace_back([this, c = ctx] { (void)tx->Listen(c); });
  }
  ~Loop() {
    cancel();
    for (auto& t : listeners) t.join();
  }
  std::string RxAddr() const { return "127.0.0.1:" + std::to_string(rx->BoundPort()); }
  std::string TxAddr() const { return "127.0.0.1:" + std::to_string(tx->BoundPort()); }

  // Starts a send of `size` bytes under `sid` on a thread; its error goes
  // to *out.
  std::thread Send(const std::string& sid, int64_t size, Error* out) {
    const std::string path = (dir / (sid + ".bin")).string();
    EXPECT_TRUE(common::WriteFile(path, std::string(static_cast<size_t>(size), 'd')).ok());
    return std::thread([this, sid, path, out] {
      SendOptions o;
      o.sessionId = sid;
      o.profile = std::string(kProfileStable);
      SendItem item;
      item.path = path;
      item.relativePath = sid + ".bin";
      o.items = {item};
      *out = tx->Send(Context::Background(), RxAddr(), std::move(o));
    });
  }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

Knobs ShortWaits() {
  Knobs k;
  k.tlsEnable = false;
  k.stableChunkSize = 65536;
  k.idleTimeout = 1s;
  k.chunkRateWindow = 1s;
  return k;
}

// A pause longer than the idle time-out and the rate window ends in a
// complete transfer, whichever end paused first: the receiver takes what
// already arrived (so a sender not yet told is never left blocked in a
// write), and a paused receiver waits for its session, not its socket.
// A paused session's wait ends with what ends the pause: a resume, a
// cancel (its reason wins) or the end of the waiter's context.
TEST(SessionControlWait, EndsWithResumeCancelOrContext) {
  enum class End { kResume, kCancel, kContext };
  for (End end : {End::kResume, End::kCancel, End::kContext}) {
    SCOPED_TRACE(static_cast<int>(end));
    SessionControl c;
    EXPECT_TRUE(c.Wait(Context::Background()).ok());  // running: at once
    c.Pause();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::promise<Error> got;
    std::thread waiter([&, c2 = ctx] { got.set_value(c.Wait(c2)); });
    if (end == End::kResume) c.Resume();
    if (end == End::kCancel) c.Cancel("stop it");
    if (end == End::kContext) cancel();
    auto done = got.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    waiter.join();
    Error e = done.get();
    switch (end) {
      case End::kResume: EXPECT_TRUE(e.ok()) << e.message(); break;
      case End::kCancel: EXPECT_EQ(e.message(), "stop it"); break;
      case End::kContext: EXPECT_TRUE(e.Is(common::ErrorKind::kCancelled)) << e.message(); break;
    }
    cancel();
  }
}

TEST(ReceiveControl, PausesOutlastTheIdleTimeoutFromEitherEnd) {
  struct Case {
    const char* name;
    bool receiverFirst;
  };
  for (const Case c : {Case{"receiver pauses", true}, Case{"sender pauses", false}}) {
    SCOPED_TRACE(c.name);
    Loop loop(ShortWaits());
    const int64_t size = 16 << 20;
    Error sent;
    std::thread t = loop.Send("p", size, &sent);
    ASSERT_TRUE(WaitFor([&] { return loop.received.load() >= (2 << 20); }));
    Manager& first = c.receiverFirst ? *loop.rx : *loop.tx;
    Manager& second = c.receiverFirst ? *loop.tx : *loop.rx;
    ASSERT_TRUE(first.PauseSession("p").ok());
    std::this_thread::sleep_for(20ms);  // the other end hears of it a moment later
    ASSERT_TRUE(second.PauseSession("p").ok());
    // Bytes in flight settle: nothing more arrives for half a second.
    int64_t held = 0;
    ASSERT_TRUE(WaitFor([&] {
      const int64_t before = loop.received.load();
      std::this_thread::sleep_for(500ms);
      held = loop.received.load();
      return held == before;
    }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(loop.received.load(), held);
    EXPECT_LT(held, size);
    ASSERT_TRUE(loop.rx->FindReceivingSession("p"));
    EXPECT_TRUE(loop.rx->FindReceivingSession("p")->paused);
    ASSERT_TRUE(loop.tx->ResumeSession("p").ok());
    ASSERT_TRUE(loop.rx->ResumeSession("p").ok());
    t.join();
    EXPECT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(loop.received.load(), size);
  }
}

// The engine lists the receive exchanges it runs (not its sends), with the
// sender as the connection showed it; a peer's control request reaches the
// session's end there and the hook hears of it, a request for a session
// that does not run there does not; a cancel ends both sides.
TEST(ReceiveControl, ReceivingSessionsAndThePeersRequests) {
  Loop loop(ShortWaits());
  std::mutex mu;
  std::vector<std::string> heard;
  loop.tx->SetSessionControlHandler([&](const std::string& sid, std::string_view type) {
    std::lock_guard l(mu);
    heard.push_back(sid + " " + std::string(type));
  });
  Error sent;
  std::thread t = loop.Send("r", 16 << 20, &sent);
  ASSERT_TRUE(WaitFor([&] { return loop.received.load() > 0; }));

  const auto listed = loop.rx->ReceivingSessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sessionId, "r");
  EXPECT_EQ(listed[0].peer.host, "127.0.0.1");
  EXPECT_EQ(listed[0].peer.deviceId, "tx");
  EXPECT_FALSE(listed[0].paused);
  EXPECT_FALSE(loop.tx->FindReceivingSession("r"));  // a send there
  EXPECT_TRUE(loop.tx->ReceivingSessions().empty());

  ASSERT_TRUE(loop.rx->PauseSession("r").ok());
  EXPECT_TRUE(loop.rx->FindReceivingSession("r")->paused);
  const Context bg = Context::Background();
  EXPECT_TRUE(loop.rx->SendSessionControl(bg, loop.TxAddr(), "r", "transfer_pause", "paused").ok());
  EXPECT_FALSE(loop.rx->SendSessionControl(bg, loop.TxAddr(), "other", "transfer_pause", "paused").ok());
  EXPECT_TRUE(loop.rx->SendSessionControl(bg, loop.TxAddr(), "r", "transfer_cancel", "cancelled").ok());
  ASSERT_TRUE(loop.rx->CancelSession("r", "cancelled").ok());
  const auto after = loop.rx->FindReceivingSession("r");
  EXPECT_TRUE(!after || after->cancelled);
  t.join();
  EXPECT_TRUE(sent.Is(common::ErrorKind::kCancelled) || sent.message().find("cancelled") != std::string::npos)
      << sent.message();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"r transfer_pause", "r transfer_cancel"}));
  }
  EXPECT_TRUE(WaitFor([&] { return loop.rx->ReceivingSessions().empty(); }));
}

// OpenListener binds the port before anything accepts: a connection waits
// in the backlog and is served once Listen runs. A second open does
// nothing, a taken port fails and says so, and a shut-down manager gives
// back a port that Listen never took.
TEST(Listener, OpenListenerBindsBeforeListen) {
  common::testing::ScratchDir scratch;
  (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", scratch.path());
  Knobs k;
  k.tlsEnable = false;
  auto m = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
  m->SetSelfIdentity("early", "Early", "linux");
  ASSERT_TRUE(m->OpenListener().ok());
  const int port = m->BoundPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(m->GetListenerStatus().listening);
  EXPECT_TRUE(m->OpenListener().ok());
  EXPECT_EQ(m->BoundPort(), port);

  auto probe = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
  Result<PeerIdentity> who = Error("not probed");
  std::thread dialer([&] {
    who = probe->ProbeTCPHealth(Context::Background(), "127.0.0.1:" + std::to_string(port), 20s);
  });
  std::this_thread::sleep_for(300ms);  // the dial waits in the backlog
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread listener([&, c = ctx] { (void)m->Listen(c); });
  dialer.join();
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(who->deviceId, "early");

  auto clash = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), port, k);
  EXPECT_FALSE(clash->OpenListener().ok());
  EXPECT_TRUE(clash->GetListenerStatus().addressInUse);
  cancel();
  listener.join();

  auto opened = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
  ASSERT_TRUE(opened->OpenListener().ok());
  const int given_back = opened->BoundPort();
  EXPECT_TRUE(opened->Shutdown(1s));
  auto again = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), given_back, k);
  EXPECT_TRUE(again->OpenListener().ok());
}

}  // namespace
}  // namespace drovel::transfer
