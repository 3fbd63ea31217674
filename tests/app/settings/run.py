#!/usr/bin/env python3
"""The settings tab and the pages it leads to, end to end, in two passes.

Online: a namespace pair; app_settings_e2e runs in side a under Xvfb with
HOME and the XDG folders of its own, starts its own drovel-daemon there
(DROVEL_DAEMON_PATH) and serves the remote configuration itself from a
local HTTPS server on 127.0.0.1 of that side.

Offline: a namespace with nothing but its loopback interface, the built-in
address of the remote configuration (DROVEL_REMOTE_CONFIG_URL empty): the
about page and the update check as they are without internet.

Cached: as offline, with the document an earlier run kept in the
preferences: the about page and the update check serve from it.

No daemon runs in the machine's own namespace. Needs root for the
namespaces; exit 77 = skipped otherwise. Everything it makes (namespaces,
processes, folders) is removed on every way out.

Usage: run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [online|offline|cached [TEST FUNCTIONS...]]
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

# The functions of the loopback-only passes.
BARE_FUNCTIONS = {"offline": ["offlineAboutAndUpdate"], "cached": ["cachedDocumentWithoutNetwork"]}


def run_program(argv_in_ns, env):
    return subprocess.run(argv_in_ns, env=env, timeout=330).returncode


def one_pass(daemon, script, program, tests_app, shots, mode, extra):
    root = tempfile.mkdtemp(prefix="drovel-settings-")
    os.chmod(root, 0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({
        "DROVEL_DAEMON_PATH": daemon,
        "DROVEL_SCREENSHOT_DIR": shots,
        "DROVEL_E2E_ROOT": root,
        "DROVEL_E2E_MODE": mode,
        "DROVEL_TEST_SOURCE_DIR": os.environ.get("DROVEL_TEST_SOURCE_DIR", os.path.join(tests_app, "..", "..")),
    })
    argv = [os.path.join(tests_app, "isolated"), os.path.join(tests_app, "xvfb"), program]
    pair = None
    bare = None
    try:
        if mode == "online":
            pair = Pair(script, "drvset")
            pair.up()
            env["DROVEL_E2E_NS"] = pair.ns("a")
            return run_program(pair.exec_argv("a", argv + extra), env)
        # Loopback only: nothing leaves it, whatever the app tries.
        for stale in nsapi.stale_namespaces(r"drvset-lo-(\d+)"):
            remove_bare(stale)
        bare = "drvset-lo-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", bare], check=True, timeout=10)
        subprocess.run(["ip", "netns", "exec", bare, "ip", "link", "set", "lo", "up"], check=True, timeout=10)
        env["DROVEL_E2E_NS"] = bare
        env["DROVEL_REMOTE_CONFIG_URL"] = ""
        return run_program(["ip", "netns", "exec", bare] + argv + (extra or BARE_FUNCTIONS[mode]), env)
    finally:
        if pair:
            pair.down()
        if bare:
            remove_bare(bare)
        nsapi.rmtree(root)


def remove_bare(ns):
    """Ends whatever still runs in namespace `ns` (a daemon left by a failed
    or killed run) and removes it."""
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=10).stdout
    for pid in pids.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    subprocess.run(["ip", "netns", "delete", ns], timeout=10)


def main():
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("skipped: needs root and ip for network namespaces")
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    daemon, script, program, tests_app = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    modes = sys.argv[6:7] or ["online", "offline", "cached"]
    for mode in modes:
        print("==== %s pass" % mode, flush=True)
        rc = one_pass(daemon, script, program, tests_app, shots, mode, sys.argv[7:])
        if rc != 0:
            sys.exit(rc)
    sys.exit(0)


if __name__ == "__main__":
    main()
