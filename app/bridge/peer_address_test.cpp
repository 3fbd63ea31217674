// Peer addresses: IPv6 hosts go out in brackets, in new targets and in
// targets stored by earlier versions, and a bare IPv6 address is never
// misread as a host and a port.
#include <QtTest>

#include "bridge/peer_address.h"
#include "testsupport/test_main.h"

using namespace drovel::app;

class PeerAddressTest : public QObject {
  Q_OBJECT

 private slots:
  void peerAddress_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QString>("address");
    QTest::newRow("v4") << "10.0.0.2" << qint64(53317) << "10.0.0.2:53317";
    QTest::newRow("v6") << "fd00:231::2" << qint64(53317) << "[fd00:231::2]:53317";
    QTest::newRow("v6 with zone") << "fe80::1%eth0" << qint64(53317) << "[fe80::1%eth0]:53317";
    QTest::newRow("v6 already bracketed") << "[fd00::2]" << qint64(1) << "[fd00::2]:1";
    QTest::newRow("host name") << "desk.local" << qint64(53317) << "desk.local:53317";
  }
  void peerAddress() {
    QFETCH(QString, ip);
    QFETCH(qint64, port);
    QFETCH(QString, address);
    QCOMPARE(drovel::app::peerAddress(ip, port), address);
  }

  void normalizePeerTarget_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("posted");
    QTest::newRow("v4") << "10.0.0.2:53317" << "10.0.0.2:53317";
    QTest::newRow("v4 trimmed") << "  10.0.0.2:53317 " << "10.0.0.2:53317";
    QTest::newRow("bracketed") << "[fd00::2]:53317" << "[fd00::2]:53317";
    QTest::newRow("stored unbracketed") << "fd00:231::2:53317" << "[fd00:231::2]:53317";
    QTest::newRow("stored with zone") << "fe80::1%eth0:53317" << "[fe80::1%eth0]:53317";
    // A port that reads as a hex group makes the whole text an address:
    // the daemon gets it as it is and adds its own port.
    QTest::newRow("bare v6") << "fd00:231::2" << "fd00:231::2";
    QTest::newRow("bare v6, short last group") << "fd00::2:8080" << "fd00::2:8080";
    QTest::newRow("v4 without port") << "10.0.0.2" << "10.0.0.2";
    QTest::newRow("port out of range") << "fd00:231::2:99999" << "fd00:231::2:99999";
    QTest::newRow("port zero") << "fd00:231::2:0" << "fd00:231::2:0";
    QTest::newRow("signed port") << "fd00:231::2:+5331" << "fd00:231::2:+5331";
    QTest::newRow("not an address") << "a:b:c:53317" << "a:b:c:53317";
    QTest::newRow("empty") << "" << "";
  }
  void normalizePeerTarget() {
    QFETCH(QString, target);
    QFETCH(QString, posted);
    QCOMPARE(drovel::app::normalizePeerTarget(target), posted);
  }
};

DROVEL_TEST_GUILESS_MAIN(PeerAddressTest)
#include "peer_address_test.moc"
