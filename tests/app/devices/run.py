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
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import window_run  # noqa: E402
from window_run import nsapi  # noqa: E402


def one_pass(daemon, script, program, tests_app, shots, locale, extra):
    root = window_run.make_root("drovel-devices-")
    pair = nsapi.Pair(script, "drvdev")
    try:
        window_run.bring_up_shaped(pair)
        env = window_run.program_env(daemon, shots, root, {
            "DROVEL_E2E_LOCALE": locale,
            "DROVEL_E2E_NETNS_PAIR": script,
            "DROVEL_E2E_PAIR_ID": pair.id,
            "DROVEL_E2E_NS_A": pair.ns("a"),
            "DROVEL_E2E_NS_B": pair.ns("b"),
            "DROVEL_E2E_IP_A": pair.ip("a"),
            "DROVEL_E2E_IP_B": pair.ip("b"),
        })
        argv = window_run.program_argv(tests_app, program, extra)
        proc = subprocess.run(pair.exec_argv("a", argv), env=env, timeout=300)
        if proc.returncode != 0:
            path = os.path.join(root, "beta.log")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    window_run.print_tail("beta.log", f.read().decode("utf-8", "replace"))
        return proc.returncode
    finally:
        pair.down()
        nsapi.rmtree(root)


if __name__ == "__main__":
    window_run.main(one_pass, ["en", "zh"], "==== pass in %s")
