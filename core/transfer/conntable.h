// Internal to the transfer engine: the listener's table of the connections
// it serves, who holds how many of its slots, and which connection gives way
// when a newcomer finds the table full.
//
// A connection is counted against its source group (netaddr::SourceGroup:
// an IPv4 address, an IPv6 /64). It is "ordinary" until it carries a
// session (a file-transfer exchange) or its peer is proven by a pinned
// certificate; ordinary connections may hold all slots but the reserved
// ones. When a newcomer finds no room, the ordinary connection that has
// waited longest without doing anything (idle between requests, else still
// in its handshake) is closed to make room; a connection with a session or
// a proven peer never is.
//
// Thread-safe. Close() of a victim is called under the table's lock, so a
// connection must be detached (Release) before its Conn is destroyed.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/sync.h"
#include "protocol/conn.h"

namespace drovel::transfer {

class ConnTable {
 public:
  struct Limits {
    size_t total = 256;
    size_t perGroup = 16;
    size_t reserved = 32;  // slots only sessions and proven peers may fill
  };
  enum class State {
    kHandshake,  // accepted, not yet introduced
    kIdle,       // waiting for its next request
    kBusy,       // serving a side request
    kSession,    // inside a file-transfer exchange
  };
  using Clock = std::chrono::steady_clock;

  explicit ConnTable(Limits limits) : limits_(limits) {}

  // Admits a connection from `ip`, closing another one when that makes room.
  // Returns its id, or 0 when it is refused (its group holds its share, or
  // the table is full and nothing may give way); `evicted` (when given) is
  // set when another connection was closed for it.
  uint64_t Admit(const std::string& ip, bool* evicted = nullptr);
  // The connection, once made; until then the entry cannot be closed.
  void Attach(uint64_t id, protocol::Conn* conn);
  void SetState(uint64_t id, State s);
  void SetProven(uint64_t id);
  // Forgets the entry (and its Conn); safe for an entry already evicted.
  void Release(uint64_t id);

  size_t Size() const;
  size_t Ordinary() const;
  size_t InGroup(const std::string& ip) const;

 private:
  struct Entry {
    std::string group;
    protocol::Conn* conn = nullptr;
    State state = State::kHandshake;
    bool proven = false;
    Clock::time_point since;
  };
  static bool Privileged(const Entry& e) { return e.proven || e.state == State::kSession; }
  // Closes the ordinary connection that gives way first; false when none may.
  bool evictOneLocked() REQUIRES(mu_);
  void dropLocked(std::map<uint64_t, Entry>::iterator it) REQUIRES(mu_);

  const Limits limits_;
  mutable common::Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, size_t> groups_ GUARDED_BY(mu_);
  size_t ordinary_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace drovel::transfer
