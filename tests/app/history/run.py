#!/usr/bin/env python3
"""The history tab end to end, once in English and once in Chinese.

Each pass (tests/app/window_pass.py) makes a namespace pair and runs
app_history_e2e in side a under Xvfb; the program starts the second
daemon in side b itself. The daemon opens and reveals paths with
xdg-open: the pass puts a stand-in first on PATH that only appends its
argument to opened.log in the pass's folder, so nothing is opened and the
program can read what the daemon was asked to open.

Needs root for the namespaces; exit 77 = skipped otherwise.

Usage: run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [LOCALE [TEST FUNCTIONS...]]
(LOCALE "en" or "zh" runs one pass; the functions are handed to the program)
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import window_pass  # noqa: E402


def opener(pair, root, env):
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    stub = os.path.join(bin_dir, "xdg-open")
    with open(stub, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % os.path.join(root, "opened.log"))
    os.chmod(stub, 0o755)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")


if __name__ == "__main__":
    window_pass.main("history", "drvhis", prepare=opener)
