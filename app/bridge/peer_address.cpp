/*
 * Builds "host:port" texts and puts brackets around the IPv6 host of stored targets that lack
 * them.
 */
#include "bridge/peer_address.h"

#include <QHostAddress>

#include <algorithm>

namespace drovel::app {

namespace {

bool isIpv6(const QString& text) {
  QHostAddress a;
  return a.setAddress(text) && a.protocol() == QAbstractSocket::IPv6Protocol;
}

}  // namespace

QString peerAddress(const QString& ip, qint64 port) {
  const QString host = ip.contains(u':') && !ip.startsWith(u'[') ? u'[' + ip + u']' : ip;
  return host + u':' + QString::number(port);
}

QString normalizePeerTarget(const QString& target) {
  const QString t = target.trimmed();
  if (t.startsWith(u'[') || t.count(u':') < 2) return t;
  // A zone ("%eth0") never holds a colon, though the address parser
  // takes one into it.
  const qsizetype zone = t.indexOf(u'%');
  const bool colonInZone = zone >= 0 && t.indexOf(u':', zone) >= 0;
  // Tested before any split: "fd00::2:8080" is an address as a whole, so its last group is not
  // taken for a port.
  if (!colonInZone && isIpv6(t)) return t;
  const qsizetype colon = t.lastIndexOf(u':');
  const QString digits = t.mid(colon + 1);
  // The digit check rules out "+5331", which toUInt would accept.
  bool ok = !digits.isEmpty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
  const uint port = ok ? digits.toUInt(&ok) : 0;
  if (!ok || port == 0 || port > 65535) return t;
  const QString host = t.left(colon);
  // "a:b:c:53317" ends in a valid port, but "a:b:c" is no address, so the text stays.
  if (!isIpv6(host)) return t;
  return u'[' + host + QStringLiteral("]:") + digits;
}

}  // namespace drovel::app
