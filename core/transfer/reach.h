// Whether a transfer port takes TCP connections at all, for reachability
// checks (a peer's port, this daemon's own port at one of its addresses).
// Unlike Manager::ProbeTCPHealth it shakes no hands, so a port that
// accepts but speaks something else counts as reachable too.
//
// Threads: blocks the calling task for at most `limit`; safe from any task.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/times.h"

namespace drovel::transfer {

// Opens a TCP connection to `addr` ("host:port") and closes it at once; gives
// up after `limit` or when `ctx` ends. The dial's error ("dial tcp <addr>:
// ...") when no connection opened.
common::Error DialCheck(const common::Context& ctx, const std::string& addr, common::Duration limit);

}  // namespace drovel::transfer
