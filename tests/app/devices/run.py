#!/usr/bin/env python3
"""The devices tab end to end, once in English and once in Chinese.

Each pass (tests/app/window_pass.py) makes a namespace pair, slows its
cable to about 50 Mbit/s in both directions with a tc token bucket (tbf),
and runs app_devices_e2e in side a under Xvfb; the program starts the
second daemon in side b itself, after it has seen the empty state.

Needs root for the namespaces; exit 77 = skipped otherwise.

Usage: run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [LOCALE [TEST FUNCTIONS...]]
(LOCALE "en" or "zh" runs one pass; the functions are handed to the program)
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import window_pass  # noqa: E402

RATE = "50mbit"


def shape(pair, root, env):
    iface = pair.env["DROVEL_NS_IFACE"]
    for side in ("a", "b"):
        subprocess.run(["ip", "netns", "exec", pair.ns(side), "tc", "qdisc", "replace", "dev", iface, "root",
                        "tbf", "rate", RATE, "burst", "64kb", "latency", "200ms"], check=True, timeout=10)


if __name__ == "__main__":
    window_pass.main("devices", "drvdev", prepare=shape, tools=("ip", "tc"))
