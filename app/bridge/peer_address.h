#pragma once
// The "host:port" texts that name a peer in every send, text, retry,
// clean-up and connect request. The daemon splits a target at its one
// colon, or takes an IPv6 host from brackets; an IPv6 address written
// without brackets fails there ("too many colons"), or, when the port
// reads as the last hex group of the address, is dialled as another host.
#include <QString>

namespace drovel::app {

// "ip:port", the ip in brackets when it is an IPv6 address
// ("[fe80::1]:53317").
QString peerAddress(const QString& ip, qint64 port);

// A target as the bridge posts it. Texts that earlier versions stored
// ("fe80::1:53317", an IPv6 address and a port joined by a bare colon)
// get their brackets; the text is read that way only when it is not
// itself an IPv6 address and the part before its last colon is one, so a
// bare IPv6 address (the daemon adds its own port) is never changed.
// Everything else comes back trimmed and otherwise as it is.
QString normalizePeerTarget(const QString& target);

}  // namespace drovel::app
