#!/usr/bin/env python3
"""A window end-to-end program (app_devices_e2e, app_receive_e2e), once in
English and once in Chinese.

Each pass makes a namespace pair, slows its cable to about 50 Mbit/s in
both directions with a tc token bucket (tbf), and runs the program in
side a under Xvfb with HOME and the XDG folders of its own. The window
starts its own drovel-daemon there (DROVEL_DAEMON_PATH); the program starts
the second daemon in side b itself. No daemon runs in the machine's own
namespace.

Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, folders) is removed on every way out.

Usage: run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [LOCALE [TEST FUNCTIONS...]]
(LOCALE "en" or "zh" runs one pass; the functions are handed to the program)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
import nsapi  # noqa: E402
from nsapi import Pair  # noqa: E402

RATE = "50mbit"


def shape(pair, side):
    iface = pair.env["DROVEL_NS_IFACE"]
    subprocess.run(["ip", "netns", "exec", pair.ns(side), "tc", "qdisc", "replace", "dev", iface, "root",
                    "tbf", "rate", RATE, "burst", "64kb", "latency", "200ms"], check=True, timeout=60)


def one_pass(daemon, script, program, tests_app, shots, locale, extra):
    root = tempfile.mkdtemp(prefix="drovel-devices-")
    os.chmod(root, 0o755)
    pair = Pair(script, "drvdev")
    try:
        pair.up()
        shape(pair, "a")
        shape(pair, "b")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({
            "DROVEL_DAEMON_PATH": daemon,
            "DROVEL_SCREENSHOT_DIR": shots,
            "DROVEL_E2E_LOCALE": locale,
            "DROVEL_E2E_ROOT": root,
            "DROVEL_E2E_NETNS_PAIR": script,
            "DROVEL_E2E_PAIR_ID": pair.id,
            "DROVEL_E2E_NS_A": pair.ns("a"),
            "DROVEL_E2E_NS_B": pair.ns("b"),
            "DROVEL_E2E_IP_A": pair.ip("a"),
            "DROVEL_E2E_IP_B": pair.ip("b"),
        })
        argv = [os.path.join(tests_app, "isolated"), os.path.join(tests_app, "xvfb"), program] + extra
        proc = subprocess.run(pair.exec_argv("a", argv), env=env, timeout=300)
        if proc.returncode != 0:
            for name in ("beta.log",):
                path = os.path.join(root, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        print("---- %s (last lines)" % name)
                        print("\n".join(f.read().decode("utf-8", "replace").splitlines()[-40:]))
        return proc.returncode
    finally:
        pair.down()
        nsapi.rmtree(root)


def main():
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("tc"):
        print("skipped: needs root, ip and tc for network namespaces")
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    daemon, script, program, tests_app = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    locales = sys.argv[6:7] or ["en", "zh"]
    for locale in locales:
        print("==== pass in %s" % locale, flush=True)
        rc = one_pass(daemon, script, program, tests_app, shots, locale, sys.argv[7:])
        if rc != 0:
            sys.exit(rc)
    sys.exit(0)


if __name__ == "__main__":
    main()
