// The listener's connection table: shares per source group, the reserved
// slots, and which connection gives way to a newcomer.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/sys_testing.h"
#include "transfer/conntable.h"

namespace drovel::transfer {
namespace {

using State = ConnTable::State;

// Real connections, so that a table's Close reaches a socket.
struct Conns {
  std::vector<std::unique_ptr<protocol::Conn>> held, peers;
  protocol::Conn* Make() {
    common::net::Socket a, b;
    EXPECT_TRUE(common::testing::LoopbackTcpPair(a, b));
    held.push_back(std::move(protocol::Conn::FromSocket(a.Release(), 4096, 4096).value()));
    peers.push_back(std::move(protocol::Conn::FromSocket(b.Release(), 4096, 4096).value()));
    return held.back().get();
  }
};

TEST(ConnTable, SharesPerGroupWithIPv6ByPrefix) {
  ConnTable t({8, 3, 0});
  Conns c;
  const struct {
    const char* ip;
    bool admitted;
  } steps[] = {
      {"10.0.0.1", true},          {"10.0.0.1", true},          {"::ffff:10.0.0.1", true},
      {"10.0.0.1", false},         {"10.0.0.2", true},          {"fd00:1::1", true},
      {"fd00:1::2", true},         {"fd00:1::ffff:2:3:4", true},  {"fd00:1:0:0:8000::1", false},
      {"fd00:1:0:1::1", true},
  };
  for (const auto& s : steps) {
    const uint64_t id = t.Admit(s.ip);
    EXPECT_EQ(id != 0, s.admitted) << s.ip;
    if (id != 0) t.Attach(id, c.Make());
  }
  EXPECT_EQ(t.InGroup("10.0.0.1"), 3u);
  EXPECT_EQ(t.InGroup("fd00:1::77"), 3u);
  EXPECT_EQ(t.Size(), 8u);
}

TEST(ConnTable, NewcomersDisplaceTheLongestIdleOrdinaryConnection) {
  ConnTable t({4, 4, 0});
  Conns c;
  std::vector<uint64_t> ids;
  std::vector<protocol::Conn*> conns;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(t.Admit("10.0.0." + std::to_string(i + 1)));
    conns.push_back(c.Make());
    t.Attach(ids.back(), conns.back());
  }
  // 0: a session, 1: proven, 2: idle since long, 3: idle just now.
  t.SetState(ids[0], State::kSession);
  t.SetProven(ids[1]);
  t.SetState(ids[2], State::kIdle);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t.SetState(ids[3], State::kIdle);
  bool evicted = false;
  const uint64_t a = t.Admit("10.0.0.9", &evicted);
  EXPECT_NE(a, 0u);
  EXPECT_TRUE(evicted);
  EXPECT_TRUE(conns[2]->Closed());
  EXPECT_FALSE(conns[3]->Closed());
  // Its task still releases its entry later; nothing is counted twice.
  t.Release(ids[2]);
  EXPECT_EQ(t.Size(), 4u);
  // A newcomer not yet attached cannot be closed; the other idle one is.
  EXPECT_NE(t.Admit("10.0.0.10"), 0u);
  EXPECT_TRUE(conns[3]->Closed());
  // Now only a session, a proven peer and two unattached newcomers: no
  // room, and nobody is closed.
  EXPECT_EQ(t.Admit("10.0.0.11", &evicted), 0u);
  EXPECT_FALSE(evicted);
  EXPECT_FALSE(conns[0]->Closed());
  EXPECT_FALSE(conns[1]->Closed());
}

TEST(ConnTable, IdleGoesBeforeHandshakeAndTheReserveIsForSessions) {
  ConnTable t({6, 6, 2});
  Conns c;
  std::vector<protocol::Conn*> conns;
  std::vector<uint64_t> ids;
  auto add = [&](const std::string& ip) {
    const uint64_t id = t.Admit(ip);
    if (id != 0) {
      ids.push_back(id);
      conns.push_back(c.Make());
      t.Attach(id, conns.back());
    }
    return id;
  };
  for (int i = 0; i < 4; ++i) ASSERT_NE(add("10.0.0.1"), 0u);
  EXPECT_EQ(t.Ordinary(), 4u);
  t.SetState(ids[3], State::kIdle);
  // Ordinary connections may not fill the reserve: the fifth closes the
  // idle one, though ids[0] has waited longer in its handshake.
  ASSERT_NE(add("10.0.0.2"), 0u);
  EXPECT_TRUE(conns[3]->Closed());
  EXPECT_FALSE(conns[0]->Closed());
  EXPECT_EQ(t.Size(), 4u);
  // Without an idle one, the oldest handshake gives way.
  ASSERT_NE(add("10.0.0.3"), 0u);
  EXPECT_TRUE(conns[0]->Closed());
  // Connections that start a session leave the ordinary count, so the
  // reserve fills with them.
  for (size_t i = 1; i < ids.size(); ++i) t.SetState(ids[i], State::kSession);
  EXPECT_EQ(t.Ordinary(), 0u);
  ASSERT_NE(add("10.0.0.4"), 0u);
  ASSERT_NE(add("10.0.0.5"), 0u);
  EXPECT_EQ(t.Size(), 6u);
  // A session that ends is ordinary again.
  t.SetState(ids[1], State::kIdle);
  EXPECT_EQ(t.Ordinary(), 3u);
}

}  // namespace
}  // namespace drovel::transfer
