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
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import window_run  # noqa: E402
from window_run import nsapi  # noqa: E402

# The functions of the loopback-only passes.
BARE_FUNCTIONS = {"offline": ["offlineAboutAndUpdate"], "cached": ["cachedDocumentWithoutNetwork"]}


def run_program(argv_in_ns, env):
    return subprocess.run(argv_in_ns, env=env, timeout=330).returncode


def one_pass(daemon, script, program, tests_app, shots, mode, extra):
    root = window_run.make_root("drovel-settings-")
    env = window_run.program_env(daemon, shots, root, {
        "DROVEL_E2E_MODE": mode,
        "DROVEL_TEST_SOURCE_DIR": os.environ.get("DROVEL_TEST_SOURCE_DIR", os.path.join(tests_app, "..", "..")),
    })
    argv = window_run.program_argv(tests_app, program)
    pair = None
    bare = None
    try:
        if mode == "online":
            pair = nsapi.Pair(script, "drvset")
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


if __name__ == "__main__":
    window_run.main(one_pass, ["online", "offline", "cached"], "==== %s pass", tools=("ip",))
