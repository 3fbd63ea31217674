#!/usr/bin/env python3
"""The app's live state, event stream and history against two real
drovel-daemon processes in the two namespaces of scripts/netns-pair.

Starts daemon a ("Alpha", confirmation before receiving on) in namespace a
and daemon b ("Beta") in namespace b, then runs the QtTest program
app_live_contract inside namespace a with the addresses it needs (see
live_contract.cpp for what it checks). The daemons never run in the
machine's own namespace.

Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, folders) is removed on every way out.

Usage: contract.py DAEMON NETNS_PAIR LIVE_CONTRACT
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
import nsapi  # noqa: E402
from nsapi import Daemon, Pair  # noqa: E402


def run(daemon, script, program):
    root = tempfile.mkdtemp(prefix="drovel-live-")
    os.chmod(root, 0o755)
    pair = Pair(script, "drvlive")
    daemons = []
    rc = 1
    try:
        pair.up()
        a = Daemon(pair, "a", daemon, root, "Alpha", {"DROVEL_RECEIVE_CONFIRM": "1"})
        b = Daemon(pair, "b", daemon, root, "Beta")
        daemons += [a, b]
        for d in daemons:
            if not d.wait_ready():
                print("%s did not start" % d.name)
                print(d.log_text())
                return 1
        _, self_b = b.get("/self")
        work = os.path.join(root, "work")
        home = os.path.join(root, "apphome")
        for p in (work, home):
            os.makedirs(p)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "TMPDIR": work,
            "QT_QPA_PLATFORM": "offscreen",
            "DROVEL_CONTRACT_PORT_A": str(a.port),
            "DROVEL_CONTRACT_PORT_B": str(b.port),
            "DROVEL_CONTRACT_NS_B": pair.ns("b"),
            "DROVEL_CONTRACT_IP_A": a.ip,
            "DROVEL_CONTRACT_IP_B": b.ip,
            "DROVEL_CONTRACT_ID_B": self_b["DeviceID"],
            "DROVEL_CONTRACT_DOWNLOADS_A": a.downloads,
            "DROVEL_CONTRACT_WORK": work,
            # The daemons' API secrets, in the environment only.
            "DROVEL_CONTRACT_TOKEN_A": a.token,
            "DROVEL_CONTRACT_TOKEN_B": b.token,
        })
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        proc = subprocess.run(pair.exec_argv("a", [program]), env=env, timeout=240)
        rc = proc.returncode
        if rc != 0:
            nsapi.print_logs(daemons)
        return rc
    finally:
        for d in daemons:
            d.stop()
        pair.down()
        nsapi.rmtree(root)


def main():
    nsapi.need_namespaces()
    sys.exit(run(*[os.path.abspath(p) for p in sys.argv[1:4]]))


if __name__ == "__main__":
    main()
