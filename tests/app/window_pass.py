"""One end-to-end pass of the real window in a namespace pair, shared by
the tab runners (tests/app/devices/run.py, tests/app/history/run.py).

A pass makes a namespace pair, lets `prepare` shape it or add to the
program's environment, and runs the program in side a under Xvfb with HOME
and the XDG folders of its own (tests/app/isolated). The window starts its
own drovel-daemon there (DROVEL_DAEMON_PATH); a second daemon, when the
program wants one, runs in side b. No daemon runs in the machine's own
namespace. Everything the pass makes (namespaces, processes, folders) is
removed on every way out.

Needs root for the namespaces: main() exits 77 (skipped) otherwise.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import nsapi  # noqa: E402
from nsapi import Pair  # noqa: E402


def one_pass(label, pair_name, daemon, script, program, tests_app, shots, locale, extra,
             prepare=None, logs=("beta.log",), timeout=300):
    root = tempfile.mkdtemp(prefix="drovel-%s-" % label)
    os.chmod(root, 0o755)
    pair = Pair(script, pair_name)
    try:
        pair.up()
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
        if prepare:
            prepare(pair, root, env)
        argv = [os.path.join(tests_app, "isolated"), os.path.join(tests_app, "xvfb"), program] + extra
        proc = subprocess.run(pair.exec_argv("a", argv), env=env, timeout=timeout)
        if proc.returncode != 0:
            for name in logs:
                path = os.path.join(root, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        print("---- %s (last lines)" % name)
                        print("\n".join(f.read().decode("utf-8", "replace").splitlines()[-40:]))
        return proc.returncode
    finally:
        pair.down()
        nsapi.rmtree(root)


def main(label, pair_name, prepare=None, tools=("ip",)):
    """argv: DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [LOCALE [TEST FUNCTIONS...]]
    (LOCALE "en" or "zh" runs one pass; without it both run; the functions
    are handed to the program)."""
    if os.geteuid() != 0 or not all(shutil.which(t) for t in tools):
        print("skipped: needs root and %s for network namespaces" % ", ".join(tools))
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    daemon, script, program, tests_app = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    locales = sys.argv[6:7] or ["en", "zh"]
    for locale in locales:
        print("==== pass in %s" % locale, flush=True)
        rc = one_pass(label, pair_name, daemon, script, program, tests_app, shots, locale, sys.argv[7:], prepare)
        if rc != 0:
            sys.exit(rc)
    sys.exit(0)
