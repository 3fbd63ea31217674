#!/usr/bin/env python3
"""Discovery between a Windows build under Wine and a Linux build: the
discovery_node.exe of the Windows build in namespace a (its own Wine prefix
and wineserver there), the Linux discovery_node in namespace b
(scripts/netns-pair). Each registers the other with its address and transfer
port; a clean stop of the Windows node sends a goodbye that the Linux node
sees at once.

Needs root for the namespaces (exit 77 = skipped otherwise). Everything it
makes is removed on every way out.

Usage: discovery_wine.py NODE_EXE LINUX_NODE NETNS_PAIR WINE_TEMPLATE
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winens  # noqa: E402
from winens import nsapi  # noqa: E402
from nsapi import check  # noqa: E402


class Lines:
    """The JSON lines a node prints, collected on a thread."""

    def __init__(self, proc):
        self.proc = proc
        self.items = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                self.items.append(ev)
                self.cv.notify_all()

    def wait_for(self, pred, limit):
        deadline = time.time() + limit
        with self.cv:
            while True:
                for ev in self.items:
                    if pred(ev):
                        return ev
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cv.wait(left)


def device(dev_id, status):
    return lambda ev: ev.get("event") == "device" and ev.get("deviceId") == dev_id and ev.get("status") == status


def run(node_exe, linux_node, script, template):
    root = tempfile.mkdtemp(prefix="drovel-wdisc-")
    pair = nsapi.Pair(script, "drvwdc")
    procs, wines, logs, wl, ll = [], [], {}, None, None
    try:
        winens.need_programs(node_exe, linux_node)
        pair.up()
        winens.make_template(pair, template)
        ip_a, ip_b = pair.ip("a"), pair.ip("b")
        wine = winens.WineSide(pair, "a", template, root, "a")
        wines.append(wine)
        check(True, "the Wine prefix's wineserver runs inside namespace a")
        logs = {n: open(os.path.join(root, n + ".log"), "w+") for n in ("windows", "linux")}
        win = wine.popen(node_exe, ["--id", "dev-win", "--name", "windows node", "--transfer-port", "53317"],
                         stdout=subprocess.PIPE, stderr=logs["windows"], text=True)
        procs.append(win)
        lin = subprocess.Popen(pair.exec_argv("b", [linux_node, "--id", "dev-lin", "--name", "linux node",
                                                    "--transfer-port", "53417"]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=logs["linux"],
                               text=True)
        procs.append(lin)
        wl, ll = Lines(win), Lines(lin)
        started = wl.wait_for(lambda ev: ev.get("event") == "started", 60)
        check(started is not None, "discovery_node.exe starts under Wine")
        if started is not None:
            sel = started.get("selection", {})
            check(sel.get("selectedAdvertiseAddr") == ip_a,
                  "the Windows node advertises %s, its namespace's address: %r" % (ip_a, sel))
        seen_lin = wl.wait_for(device("dev-lin", "online"), 20)
        check(seen_lin is not None and seen_lin["ip"] == ip_b and seen_lin["port"] == 53417,
              "the Windows node registers the Linux node at %s:53417: %r" % (ip_b, seen_lin))
        seen_win = ll.wait_for(device("dev-win", "online"), 20)
        check(seen_win is not None and seen_win["ip"] == ip_a and seen_win["port"] == 53317,
              "the Linux node registers the Windows node at %s:53317: %r" % (ip_a, seen_win))
        # Wine turns SIGINT into a console Ctrl+C: the node's stop signal.
        win.send_signal(2)
        off = ll.wait_for(device("dev-win", "offline"), 30)
        check(off is not None, "a clean stop of the Windows node: its goodbye marks it offline")
        try:
            win.wait(timeout=15)
        except subprocess.TimeoutExpired:
            check(False, "the Windows node ends after its stop signal")
    finally:
        try:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            if nsapi.FAILURES:
                for name, f in logs.items():
                    f.seek(0)
                    print("---- log of the %s node (last lines)" % name)
                    print("".join(f.readlines()[-25:]))
                for name, lines in (("windows", wl), ("linux", ll)):
                    print("---- events of the %s node" % name)
                    for ev in (lines.items if lines else []):
                        if ev.get("event") in ("device", "stopped"):
                            print(json.dumps(ev))
        finally:
            winens.teardown(pair, root, wines)


def main():
    nsapi.need_namespaces()
    run(*[os.path.abspath(a) for a in sys.argv[1:5]])
    nsapi.finish()


if __name__ == "__main__":
    main()
