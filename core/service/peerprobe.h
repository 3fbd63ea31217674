// A discovery probe that counts the peer's own answer.
//
// Discovery's nonce probe (ProbeUnicast) only succeeds when the datagram
// reaches one of this daemon's own listeners: a peer daemon answers a probe
// with an announcement sent back to the probe's source address, and
// ProbeUnicast's socket is closed by then. ProbeForReply sends the probe
// from a socket that stays open for the wait and counts a decodable
// announcement of another device coming back from the probed address, so a
// healthy peer is reported as reachable over UDP.
#pragma once

#include <string>

#include "common/context.h"
#include "common/times.h"
#include "discovery/discovery.h"

namespace drovel::service {

// Sends one probe (this device's announcement template, probe flag and a
// fresh nonce) to ip:discovery port and waits up to `wait` (or until `ctx`
// ends) for an announcement of another device from that IP. The peer hears
// the probe as from any other prober and registers this device. Blocks the
// calling task; safe from any task.
bool ProbeForReply(discovery::Service& disc, const std::string& ip, common::Duration wait,
                   const common::Context& ctx = common::Context::Background());

// Whether `ip` (no zone) is an address of this host: loopback, or held by
// one of its interfaces.
bool IsOwnHostAddress(const std::string& ip);

}  // namespace drovel::service
