"""The entry shared by the runners of the window end-to-end programs
(window_e2e.cmake): each is run as

    run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [PASS [TEST FUNCTIONS...]]

and runs the program once per pass (a language, or a network mode) in
namespaces of its own.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import nspair  # noqa: E402


def program_env(daemon, shots, root, more):
    """The window program's environment: this process's without its
    DROVEL_ variables and session bus, with the daemon the window starts,
    the screenshot folder, the pass's folder and `more`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"DROVEL_DAEMON_PATH": daemon, "DROVEL_SCREENSHOT_DIR": shots, "DROVEL_E2E_ROOT": root})
    env.update(more)
    return env


def program_argv(tests_app, program, functions=()):
    """The program under Xvfb, isolated (tests/app/isolated, tests/app/xvfb)."""
    return [os.path.join(tests_app, "isolated"), os.path.join(tests_app, "xvfb"), program] + list(functions)


def main(one_pass, passes, title, tools=None):
    """Exits with 77 (skipped) unless this runs as root with iproute2 and
    `tools` (see nspair.need_namespaces); calls
    one_pass(daemon, netns_pair, program, tests_app, screenshots, pass, functions)
    for the pass named on the command line, else for each of `passes`
    (announced with `title % pass`), and exits with the first non-zero
    code a pass returns, or 0."""
    nspair.need_namespaces(tools)
    daemon, script, program, tests_app = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    for name in sys.argv[6:7] or passes:
        print(title % name, flush=True)
        rc = one_pass(daemon, script, program, tests_app, shots, name, sys.argv[7:])
        if rc != 0:
            sys.exit(rc)
    sys.exit(0)
