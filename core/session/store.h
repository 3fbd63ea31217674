// The session store: the daemon's list of transfer sessions, in memory and
// in sessions.json, so the local API can list them and sessions left
// unfinished by an earlier run can be marked failed at the next start.
//
// The store does not interpret states; the core service decides every
// transition. All methods are safe to call from any thread; every result is
// a copy.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/times.h"

namespace drovel::session {

// The states the daemon sets and compares with; each has one wire text
// (StateText), which is what sessions.json and the local API carry. A
// session's state is stored as text because the store keeps any text it is
// given (the local API may set one of its own).
enum class State {
  kInit,             // "init": created without a state
  kConnecting,       // "connecting"
  kScanning,         // "scanning"
  kHandshaking,      // "handshaking": never set by this daemon; read from older files
  kReady,            // "ready"
  kAwaitingConfirm,  // "awaiting_confirm"
  kTransferring,     // "transferring"
  kPaused,           // "paused"
  kCompleted,        // "completed"
  kFailed,           // "failed"
  kCancelled,        // "cancelled"
  kClosed,           // "closed"
};
// The state's wire text.
std::string_view StateText(State s);
// The state whose wire text is exactly `text` (case included); nullopt for
// any other text.
std::optional<State> ParseState(std::string_view text);
// Whether `text` is the wire text of one of `states`.
bool StateIn(std::string_view text, std::initializer_list<State> states);

struct Session {
  std::string sessionId;
  std::string remoteDeviceId;
  std::string remoteIp;
  int64_t remotePort = 0;
  std::string state;  // a State's text, or any text the local API set
  common::Time createdAt;
  common::Time updatedAt;

  bool Is(State s) const { return state == StateText(s); }
  common::Json ToJson() const;
  static common::Result<Session> Decode(const common::Json& j);
};

class Manager {
 public:
  // Loads `path` (empty: memory only, nothing is ever read or written). A
  // missing or empty file gives an empty store; any other read failure is
  // returned and no store is made. A file that cannot be decoded is moved
  // aside (common::MoveAsideCorrupt) and the store starts empty: a damaged
  // history must not stop the daemon. MovedAside() tells the caller.
  static common::Result<std::unique_ptr<Manager>> NewPersistentManager(const std::string& path);

  // Set when NewPersistentManager moved a damaged file aside.
  struct MovedAside {
    std::string movedTo;  // the damaged file's new name ("" when it could not be moved)
    common::Error cause;  // why it could not be decoded
  };
  const std::optional<MovedAside>& MovedAsideStore() const { return movedAside_; }

  // Stores `s` (replacing a session with the same id): an unset creation
  // time becomes now, an empty state "init", "updatedAt" the same instant.
  // A failed save is returned with an empty Session; memory keeps the change.
  common::Result<Session> Create(Session s);
  std::optional<Session> Get(const std::string& id) const;
  // All sessions, newest "createdAt" first.
  std::vector<Session> List() const;
  // Sets any state text; "session not found" for an unknown id (nothing
  // changes, nothing is written).
  common::Error UpdateState(const std::string& id, std::string_view state);
  common::Error UpdateState(const std::string& id, State state) { return UpdateState(id, StateText(state)); }
  common::Error Close(const std::string& id) { return UpdateState(id, State::kClosed); }

  // The file's exact bytes for the current map (two-space indentation,
  // sorted ids, no final line feed).
  std::string EncodeLocked() const REQUIRES_SHARED(mu_);

 private:
  explicit Manager(std::string path) : path_(std::move(path)) {}
  common::Error SaveLocked() const REQUIRES_SHARED(mu_);
  common::Error decodeInto(const std::string& data) REQUIRES(mu_);

  mutable common::SharedMutex mu_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::string path_;
  std::optional<MovedAside> movedAside_;
};

}  // namespace drovel::session
