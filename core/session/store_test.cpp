/*
 * Runs the session store against real files in scratch directories and compares what it returns
 * with the bytes it leaves on disk. Each test makes its own Manager, and those that use files
 * their own directory, so they do not depend on each other's order. Reopening the same path with a
 * second Manager stands for a restart of the daemon. The remaining tests cover the JSON form of a
 * record, the store without a file and the table of state texts.
 */
#include "session/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/testing.h"
#include "common/sys_fs.h"
#include "common/sys_testing.h"

namespace drovel::session {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: path is initialised from scratch, which must therefore be
// declared first.
struct TempDir {
  common::testing::ScratchDir scratch;
  fs::path path{scratch.path()};
};

TEST(Store, CreateGetListUpdateAndExactFile) {
  TempDir d;
  // "sub" does not exist yet, so the first Create also has to make the directory.
  const std::string file = (d.path / "sub" / "sessions.json").string();
  auto m = Manager::NewPersistentManager(file);
  ASSERT_TRUE(m.ok());
  Session a;
  a.sessionId = "1";
  // A fixed time lets the file's text be compared below. It also has to lie before the present, so
  // that session "2", created now, is listed first.
  a.createdAt = *common::Time::Parse("2026-01-02T03:04:05.5Z");
  auto created = (*m)->Create(a);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->state, "init");
  Session b;
  b.sessionId = "2";
  b.remoteIp = "10.0.0.2";
  b.remotePort = 53317;
  b.state = "connecting";
  auto cb = (*m)->Create(b);
  ASSERT_TRUE(cb.ok());
  // createdAt was left unset, so both times come from the same reading of the clock.
  EXPECT_TRUE(cb->createdAt.Equal(cb->updatedAt));
  // Newest first.
  auto list = (*m)->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].sessionId, "2");
  // Any text is stored; an unknown id changes nothing on disk.
  ASSERT_TRUE((*m)->UpdateState("1", "no-such-state").ok());
  // Read after the successful update, so that the failed one below can be shown to write nothing.
  auto before = common::ReadFile(file).value();
  auto e = (*m)->UpdateState("zzz", "closed");
  EXPECT_EQ(e.message(), "session not found");
  EXPECT_EQ(common::ReadFile(file).value(), before);
  // Exact format: two-space indent, sorted ids, keys in record order, no LF.
  EXPECT_EQ(before.back(), '}');
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(before.rfind("{\n  \"1\": {\n    \"sessionId\": \"1\",\n    \"remoteDeviceId\": \"\",\n", 0), 0u)
      << before;
  EXPECT_NE(before.find("\"createdAt\": \"2026-01-02T03:04:05.5Z\""), std::string::npos);
  common::sysfs::Info st;
  ASSERT_EQ(common::sysfs::Stat(file, st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // Reload sees the same sessions; a second create with one id replaces.
  auto again = Manager::NewPersistentManager(file);
  ASSERT_TRUE(again.ok());
  // A text that belongs to no State survives the save and the reload unchanged.
  EXPECT_EQ((*again)->Get("1")->state, "no-such-state");
  Session a2;
  a2.sessionId = "1";
  a2.state = "paused";
  ASSERT_TRUE((*again)->Create(a2).ok());
  // Still two: the new "1" took the old one's place in the map.
  EXPECT_EQ((*again)->List().size(), 2u);
  EXPECT_EQ((*again)->Get("1")->state, "paused");
  ASSERT_TRUE((*again)->Close("1").ok());
  EXPECT_EQ((*again)->Get("1")->state, "closed");
}

// A file that cannot be decoded never stops a start: it is moved aside
// (".corrupt-<time>") with its bytes intact and the store starts empty.
TEST(Store, SessionRecordBothWays) {
  testsupport::ExpectJsonRecordRules(
      "Session",
      R"({"sessionId":"s1","remoteDeviceId":"d1","remoteIp":"10.0.0.2","remotePort":53317,"state":"completed",)"
      R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.5+01:00"})",
      testsupport::RoundTripVia(&Session::Decode));
  Session zero;
  // Unset fields are written too, with the zero time as year 1, so a record has the same keys
  // whatever it holds.
  EXPECT_EQ(common::EncodeJson(zero.ToJson()),
            R"({"sessionId":"","remoteDeviceId":"","remoteIp":"","remotePort":0,"state":"",)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(Store, LoadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    size_t count;
    bool movedAside;
  };
  // The "good" case spells its key SESSIONID to show that field names are read regardless of case.
  // The garbage is built with an explicit length because it contains a zero byte, at which a plain
  // C string would end.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, false},
      {"empty", "", 0, false},
      {"good", R"({"7":{"SESSIONID":"7","state":"failed","createdAt":"2026-01-01T00:00:00+02:00"}})", 1, false},
      {"wrong type of document", "[]", 0, true},
      {"garbage", std::string("\x89PNG\r\n\x1a\n\0\xff garbage", 19), 0, true},
      {"truncated", R"({"7":{"sessionId":"7","state":"fail)", 0, true},
      {"wrong type of field", R"({"7":{"remotePort":"x"}})", 0, true},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all of them share the assertions below.
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string file = (d.path / "sessions.json").string();
    if (c.content) {
      ASSERT_TRUE(common::WriteFile(file, *c.content).ok());
    }
    auto m = Manager::NewPersistentManager(file);
    // Holds for the damaged files as well: they give a working, empty store and not an error.
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ((*m)->List().size(), c.count);
    const auto& aside = (*m)->MovedAsideStore();
    // Fatal on a mismatch, because the branch below dereferences aside.
    ASSERT_EQ(aside.has_value(), c.movedAside);
    if (c.movedAside) {
      EXPECT_FALSE(fs::exists(file));
      // The rest of the name depends on the time, so only its beginning is compared.
      EXPECT_EQ(aside->movedTo.rfind(file + ".corrupt-", 0), 0u) << aside->movedTo;
      EXPECT_EQ(common::ReadFile(aside->movedTo).value(), *c.content);
      EXPECT_NE(aside->cause.message().find("decode " + file), std::string::npos) << aside->cause.message();
      // The empty store saves over the old name as usual.
      session::Session s;
      s.sessionId = "9";
      ASSERT_TRUE((*m)->Create(s).ok());
      EXPECT_TRUE(fs::exists(file));
    } else if (c.content) {
      // Loading only reads: a good file and an empty one keep their exact bytes.
      EXPECT_EQ(common::ReadFile(file).value(), *c.content);
    }
  }
}

TEST(Store, MemoryOnlyNeverTouchesDisk) {
  // With an empty path SaveLocked returns at once, so both calls below succeed with no directory
  // set up. "done" is no State's text and is accepted all the same.
  auto m = Manager::NewPersistentManager("");
  ASSERT_TRUE(m.ok());
  Session s;
  s.sessionId = "x";
  EXPECT_TRUE((*m)->Create(s).ok());
  EXPECT_TRUE((*m)->UpdateState("x", "done").ok());
}

// The one table of state texts: each state has exactly the text that
// sessions.json and the local API carry, and only that text parses back.
TEST(Store, StateTextTable) {
  // Spelled out here and not taken from the store's own table, so that changing a text there fails
  // this test.
  const std::vector<std::pair<State, std::string>> want = {
      {State::kInit, "init"},
      {State::kConnecting, "connecting"},
      {State::kScanning, "scanning"},
      {State::kHandshaking, "handshaking"},
      {State::kReady, "ready"},
      {State::kAwaitingConfirm, "awaiting_confirm"},
      {State::kTransferring, "transferring"},
      {State::kPaused, "paused"},
      {State::kCompleted, "completed"},
      {State::kFailed, "failed"},
      {State::kCancelled, "cancelled"},
      {State::kClosed, "closed"},
  };
  for (const auto& [state, text] : want) {
    EXPECT_EQ(StateText(state), text);
    EXPECT_EQ(ParseState(text), state) << text;
  }
  // Near misses in case, spacing and punctuation must not parse, and neither must an empty text.
  for (const char* other : {"", "Completed", " paused", "awaiting-confirm", "no-such-state"}) {
    EXPECT_FALSE(ParseState(other)) << other;
  }
  EXPECT_TRUE(StateIn("paused", {State::kReady, State::kPaused}));
  EXPECT_FALSE(StateIn("paused", {State::kReady}));
  Session s;
  s.state = "closed";
  EXPECT_TRUE(s.Is(State::kClosed));
  EXPECT_FALSE(s.Is(State::kCompleted));
}

}  // namespace
}  // namespace drovel::session
