#!/usr/bin/env python3
"""The main road of a send, end to end: once in English, once in Chinese.

Each pass makes a namespace pair, slows its cable to about 50 Mbit/s in
both directions with a tc token bucket (tbf), and starts daemon B ("Beta",
confirmation on) in side b through tests/e2e/nsapi.py. It then runs
app_send_e2e in side a under Xvfb with HOME and the XDG folders of its own;
the window starts its own drovel-daemon there (DROVEL_DAEMON_PATH). No
daemon runs in the machine's own namespace.

B is driven from here: a thread follows B's event stream and answers every
transfer that waits for B's confirmation with the answer the program last
wrote to $DROVEL_E2E_ROOT/b-answer ("accept" or "decline"; none written:
no answer). It appends one line per step to $DROVEL_E2E_ROOT/b-log:
"pending <session id> <file count>", "accepted <session id>",
"declined <session id>" and "text <the received text as JSON>". The
program waits for those lines.

Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, folders) is removed on every way out.

Usage: run.py DAEMON NETNS_PAIR PROGRAM TESTS_APP_DIR SCREENSHOT_DIR [LOCALE [TEST FUNCTIONS...]]
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import window_run  # noqa: E402
from window_run import nsapi  # noqa: E402


class BDriver:
    """Answers B's confirmations as the program asks, and logs what B saw."""

    def __init__(self, daemon, root):
        self.daemon = daemon
        self.answer_path = os.path.join(root, "b-answer")
        self.log_path = os.path.join(root, "b-log")
        self.stop = threading.Event()
        self.answered = set()
        self.texts = 0
        self.events = nsapi.Events(daemon)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def log(self, line):
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def wanted(self):
        try:
            with open(self.answer_path, encoding="utf-8") as f:
                return f.read().strip()
        except OSError:
            return ""

    def run(self):
        while not self.stop.is_set():
            try:
                self.step()
            except (OSError, ValueError, KeyError) as e:
                self.log("driver error %s" % e)
            time.sleep(0.1)

    def step(self):
        with self.events.cond:
            texts = [e for e in self.events.events if e.get("type") == "text_received"]
        for e in texts[self.texts:]:
            self.log("text " + json.dumps(e.get("message", ""), ensure_ascii=False))
        self.texts = len(texts)
        status, pending = self.daemon.get("/receive/pending", timeout=5)
        if status != 200 or not isinstance(pending, list):
            return
        for p in pending:
            sid = p.get("sessionId", "")
            if not sid or sid in self.answered:
                continue
            answer = self.wanted()
            if answer not in ("accept", "decline"):
                continue
            self.answered.add(sid)
            self.log("pending %s %s" % (sid, p.get("fileCount", len(p.get("files") or []))))
            if answer == "accept":
                status, _ = self.daemon.post("/receive/accept", {"sessionId": sid, "trustDevice": False})
                self.log("accepted %s %d" % (sid, status))
            else:
                status, _ = self.daemon.post("/receive/decline", {"sessionId": sid})
                self.log("declined %s %d" % (sid, status))

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.events.close()


def one_pass(daemon, script, program, tests_app, shots, locale, extra):
    root = window_run.make_root("drovel-send-")
    pair = nsapi.Pair(script, "drvsnd")
    beta = None
    driver = None
    try:
        window_run.bring_up_shaped(pair)
        beta = nsapi.Daemon(pair, "b", daemon, root, "beta",
                            {"DROVEL_DEVICE_NAME": "Beta", "DROVEL_RECEIVE_CONFIRM": "1"})
        if not nsapi.check(beta.wait_ready(), "daemon B ready in side b"):
            print(beta.log_text())
            return 1
        _, self_info = beta.get("/self")
        driver = BDriver(beta, root)
        env = window_run.program_env(daemon, shots, root, {
            "DROVEL_E2E_LOCALE": locale,
            "DROVEL_E2E_B_ID": self_info["DeviceID"],
            "DROVEL_E2E_B_DOWNLOADS": beta.downloads,
        })
        argv = window_run.program_argv(tests_app, program, extra)
        proc = subprocess.run(pair.exec_argv("a", argv), env=env, timeout=420)
        if proc.returncode != 0:
            window_run.print_tail("daemon B", beta.log_text())
            log = os.path.join(root, "b-log")
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    print("---- driver of B\n" + f.read())
        return proc.returncode
    finally:
        if driver:
            driver.close()
        if beta:
            beta.stop()
        pair.down()
        nsapi.rmtree(root)


if __name__ == "__main__":
    window_run.main(one_pass, ["en", "zh"], "==== pass in %s")
