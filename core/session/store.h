// The session store: the daemon's list of transfer sessions, in memory and
// in sessions.json, so the local API can list them and sessions left
// unfinished by an earlier run can be marked failed at the next start.
//
// The store does not interpret states; the core service decides every
// transition. All methods are safe to call from any thread; every result is
// a copy.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/times.h"

namespace drovel::session {

using State = std::string;

inline constexpr const char* kStateInit = "init";
inline constexpr const char* kStateClosed = "closed";

struct Session {
  std::string sessionId;
  std::string remoteDeviceId;
  std::string remoteIp;
  int64_t remotePort = 0;
  State state;
  common::Time createdAt;
  common::Time updatedAt;

  common::Json ToJson() const;
  static common::Result<Session> Decode(const common::Json& j);
};

class Manager {
 public:
  // Loads `path` (empty: memory only, nothing is ever read or written). A
  // missing or empty file gives an empty store; any other read failure or
  // undecodable content is returned and no store is made.
  static common::Result<std::unique_ptr<Manager>> NewPersistentManager(const std::string& path);

  // Stores `s` (replacing a session with the same id): an unset creation
  // time becomes now, an empty state "init", "updatedAt" the same instant.
  // A failed save is returned with an empty Session; memory keeps the change.
  common::Result<Session> Create(Session s);
  std::optional<Session> Get(const std::string& id) const;
  // All sessions, newest "createdAt" first.
  std::vector<Session> List() const;
  // Sets any state text; "session not found" for an unknown id (nothing
  // changes, nothing is written).
  common::Error UpdateState(const std::string& id, const State& state);
  common::Error Close(const std::string& id) { return UpdateState(id, kStateClosed); }

  // The file's exact bytes for the current map (two-space indentation,
  // sorted ids, no final line feed).
  std::string EncodeLocked() const;

 private:
  explicit Manager(std::string path) : path_(std::move(path)) {}
  common::Error SaveLocked() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Session> sessions_;
  std::string path_;
};

}  // namespace drovel::session
