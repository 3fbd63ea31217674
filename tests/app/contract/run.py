#!/usr/bin/env python3
"""Contract of the app's daemon manager and bridge with the real daemon.

The real drovel-daemon broadcasts as soon as it runs, so everything happens
in a namespace pair made here (root needed; exit 77 = skipped otherwise):
a peer daemon runs in side b, and the contract program (a QtTest program of
the app) runs in side a with its own HOME and XDG folders
(tests/app/isolated). There the real DaemonManager spawns, adopts, replaces
and stops drovel-daemon, and every bridge operation is called once against
it.

The peer's IPv4 and IPv6 addresses and its download folder reach the
program as DROVEL_CONTRACT_PEER, DROVEL_CONTRACT_PEER6 and
DROVEL_CONTRACT_PEER_DOWNLOADS.

Usage: run.py DAEMON CONTRACT_PROGRAM NETNS_PAIR
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
import nsapi  # noqa: E402


def main():
    nsapi.need_namespaces()
    daemon, program, netns = (os.path.abspath(a) for a in sys.argv[1:4])
    isolated = os.path.abspath(os.path.join(HERE, "..", "isolated"))
    root = tempfile.mkdtemp(prefix="drovel-appcontract-")
    pair = nsapi.Pair(netns, "drovel-appc")
    peer = None
    rc = 1
    try:
        pair.up()
        peer = nsapi.Daemon(pair, "b", daemon, root, "peer")
        if not nsapi.check(peer.wait_ready(), "peer daemon ready in side b"):
            print(peer.log_text())
            return 1
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "DROVEL_CONTRACT_DAEMON": daemon,
            "DROVEL_CONTRACT_PEER": pair.ip("b"),
            "DROVEL_CONTRACT_PEER6": pair.env.get("DROVEL_NS_B_IP6", ""),
            "DROVEL_CONTRACT_PEER_DOWNLOADS": peer.downloads,
        })
        proc = subprocess.run(pair.exec_argv("a", [isolated, program]), env=env, timeout=150,
                              stdin=subprocess.DEVNULL)
        rc = proc.returncode
        if rc != 0:
            print("---- peer log (last lines)")
            print("\n".join(peer.log_text().splitlines()[-30:]))
        return rc
    finally:
        if peer:
            peer.stop()
        pair.down()
        nsapi.rmtree(root)


if __name__ == "__main__":
    sys.exit(main())
