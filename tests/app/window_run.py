"""What the runners of the window end-to-end programs (tests/app/*/run.py)
share: the command line and its passes, the folder of a pass, the
environment and command of the program, which runs in a namespace under
Xvfb with HOME and the XDG folders of its own (tests/app/isolated), and
the last lines of a log after a failure.

A runner's command line:
  run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [PASS [TEST FUNCTIONS...]]
PASS runs that pass alone; the functions are handed to the program.
"""
import os
import shutil
import signal
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import nsapi  # noqa: E402

# The bandwidth of a pair's cable in both directions (tc rate).
RATE = "50mbit"


def make_root(prefix):
    """A folder for one pass, readable by the program's own user folders'
    owner; remove it with nsapi.rmtree."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    return root


def bring_up_shaped(pair):
    """Brings the namespace pair up and slows its cable to RATE in both
    directions with a tc token bucket."""
    pair.up()
    pair.shape("a", RATE)
    pair.shape("b", RATE)


def program_env(daemon, shots, root, extra):
    """The program's environment: this one without any DROVEL_ variable or
    session bus, plus the daemon it starts, the screenshot folder, the
    pass's folder and `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({
        "DROVEL_DAEMON_PATH": daemon,
        "DROVEL_SCREENSHOT_DIR": shots,
        "DROVEL_E2E_ROOT": root,
    })
    env.update(extra)
    return env


def program_argv(tests_app, program, functions=()):
    """The program under Xvfb with folders of its own."""
    return [os.path.join(tests_app, "isolated"), os.path.join(tests_app, "xvfb"), program] + list(functions)


def print_tail(title, text, lines=40):
    print("---- %s (last lines)" % title)
    print("\n".join(text.splitlines()[-lines:]))


def main(one_pass, passes, heading, tools=("ip", "tc")):
    """The runner's main(): skips (77) without root or `tools`, then runs
    one_pass(daemon, script, program, tests_app, shots, pass, functions)
    for the pass named on the command line, or for each of `passes`,
    stopping at the first that fails. `heading` % pass is printed before
    each."""
    if os.geteuid() != 0 or not all(shutil.which(t) for t in tools):
        needs = ["root"] + list(tools)
        print("skipped: needs %s and %s for network namespaces" % (", ".join(needs[:-1]), needs[-1]))
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    daemon, script, program, tests_app = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    for name in sys.argv[6:7] or passes:
        print(heading % name, flush=True)
        rc = one_pass(daemon, script, program, tests_app, shots, name, sys.argv[7:])
        if rc != 0:
            sys.exit(rc)
    sys.exit(0)
