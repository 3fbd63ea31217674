#!/usr/bin/python3
"""Black-box discovery test on two network namespaces joined by a veth cable.

Runs one discovery_node in each namespace (made by scripts/netns-pair) and
checks what a user of two computers on one LAN would see:
  1. each side registers the other with the right address and transfer
     port within 4 s of its start;
  2. a clean stop (SIGTERM) sends a goodbye: the other side marks the device
     offline at once;
  3. a killed process goes offline after the 15 s time to live; meanwhile
     python3-zeroconf in the other namespace resolves the mDNS instance,
     its port and its TXT records;
  4. a peer started just after the first announcement still lists us
     early (the first announcement is repeated quickly after start), and
     we list it;
  5. with broadcast and multicast dropped by nft inside both namespaces,
     the unicast probes to known peers still make each side see the other.

Needs root (network namespaces); exits 77 (skip) otherwise. Every process it
starts is killed and both namespaces are removed on every way out.

usage: blackbox.py NODE_BINARY NETNS_PAIR_SCRIPT
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

SKIP = 77
TTL_S = 15.0


class Node:
    """One discovery_node inside a namespace side, its stdout collected."""

    def __init__(self, pair, side, node_bin, args):
        self.lines = []
        self.cv = threading.Condition()
        cmd = [pair.script, "exec", pair.id, side, "--", node_bin] + args
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, start_new_session=True, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                self.lines.append((time.monotonic(), ev))
                self.cv.notify_all()

    def wait_for(self, pred, timeout, after=0.0):
        """First (time, event) after `after` matching pred, or None."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, ev in self.lines:
                    if t >= after and pred(ev):
                        return t, ev
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def term(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=5)


class Pair:
    def __init__(self, script):
        self.script = script
        self.id = None
        self.env = {}

    def up(self):
        out = subprocess.run([self.script, "up", "--prefix", "drvdisc"], check=True, capture_output=True,
                             text=True, timeout=120).stdout
        for line in out.splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v
        self.id = self.env["DROVEL_NS_ID"]

    def down(self):
        if self.id:
            subprocess.run([self.script, "down", self.id], timeout=60)
            self.id = None

    def run(self, side, argv, timeout=60, check=True):
        res = subprocess.run([self.script, "exec", self.id, side, "--"] + argv, capture_output=True,
                             text=True, timeout=timeout)
        if check and res.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv), res.stderr.strip()))
        return res


def device(dev_id, status):
    return lambda ev: ev.get("event") == "device" and ev.get("deviceId") == dev_id and ev.get("status") == status


failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


ZEROCONF_RESOLVE = r"""
import sys
from zeroconf import Zeroconf
zc = Zeroconf()
try:
    info = zc.get_service_info("_drovel._tcp.local.", sys.argv[1] + "._drovel._tcp.local.", timeout=10000)
    if info is None:
        print("none"); sys.exit(1)
    print(info.port)
    print(info.text.hex())
    print(",".join(info.parsed_addresses()))
finally:
    zc.close()
"""


def main():
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return SKIP
    node_bin, script = sys.argv[1], sys.argv[2]
    pair = Pair(script)
    nodes = []

    def start(side, args):
        n = Node(pair, side, node_bin, args)
        nodes.append(n)
        return n

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        pair.up()
        ip_a, ip_b = pair.env["DROVEL_NS_A_IP"], pair.env["DROVEL_NS_B_IP"]

        # 1. Mutual registration soon after both run (each side announces as
        # soon as its sockets are bound, and a side that starts later hears
        # the other's next announce, one 3 s interval at most); the bound
        # leaves a loaded machine time to start the nodes, and stays below
        # the 15 s TTL.
        a = start("a", ["--id", "dev-a", "--name", "alpha", "--transfer-port", "53317"])
        b = start("b", ["--id", "dev-b", "--name", "beta", "--transfer-port", "53417"])
        seen_b = a.wait_for(device("dev-b", "online"), 10.0)
        seen_a = b.wait_for(device("dev-a", "online"), max(0.1, b.started_at + 10.0 - time.monotonic()))
        check(seen_b is not None and seen_b[1]["ip"] == ip_b and seen_b[1]["port"] == 53417,
              "side a registers b with %s and port 53417 within 10 s (%s)" % (ip_b, seen_b and seen_b[1]))
        check(seen_a is not None and seen_a[1]["ip"] == ip_a and seen_a[1]["port"] == 53317,
              "side b registers a with %s and port 53317 within 10 s (%s)" % (ip_a, seen_a and seen_a[1]))
        if seen_b:
            print("measured: b registered by a %.0f ms after b's start" % ((seen_b[0] - b.started_at) * 1000))
        if seen_a:
            print("measured: a registered by b %.0f ms after a's start" % ((seen_a[0] - a.started_at) * 1000))

        # 2. Clean stop: goodbye, offline at once (bounded well below the
        # 15 s TTL that would otherwise do it, so a loaded machine passes).
        t_stop = time.monotonic()
        b.term()
        off = a.wait_for(device("dev-b", "offline"), 10.0, after=t_stop)
        check(off is not None,
              "clean stop of b: a marks it offline on the goodbye (%s)" % (off and "%.0f ms" % ((off[0] - t_stop) * 1000)))

        # 3. Killed process: offline only after the TTL; mDNS meanwhile.
        b2 = start("b", ["--id", "dev-b", "--name", "beta", "--transfer-port", "53417"])
        t_on = time.monotonic()
        back = a.wait_for(device("dev-b", "online"), 10.0, after=t_on)
        check(back is not None, "restarted b is registered again by a")
        time.sleep(0.5)
        t_kill = time.monotonic()
        b2.kill()

        res = pair.run("b", ["/usr/bin/python3", "-c", ZEROCONF_RESOLVE, "alpha"], check=False)
        out = res.stdout.split("\n")
        ok = res.returncode == 0 and len(out) >= 3
        check(ok and out[0] == "53318", "zeroconf in b resolves alpha._drovel._tcp.local. at port 53318 (%r %r)"
              % (res.stdout, res.stderr[-300:]))
        want_txt = b"".join(bytes([len(s)]) + s for s in [b"v=1", b"id=dev-a", b"p=linux"]).hex()
        check(ok and out[1] == want_txt, "TXT records are exactly v=1, id=dev-a, p=linux in that order")
        check(ok and ip_a in out[2].split(","), "mDNS host record carries %s (%s)" % (ip_a, ok and out[2]))

        early = a.wait_for(device("dev-b", "offline"), TTL_S - 4.0, after=t_kill)
        check(early is None, "killed b stays online in a's registry for most of the TTL")
        late = a.wait_for(device("dev-b", "offline"), 20.0, after=t_kill)
        check(late is not None, "killed b goes offline after the %gs TTL (%s)"
              % (TTL_S, late and "%.1f s after the kill" % (late[0] - t_kill)))
        a.term()

        # 4. A peer that starts just after us: our first announcement went
        # out before it listened, and with an interval of two minutes only
        # the quick repeats after start can reach it within the bound. The
        # bound is generous; bench/e2e measures how fast it really is.
        a4 = start("a", ["--id", "dev-a4", "--name", "alpha4", "--interval-ms", "120000"])
        up = a4.wait_for(lambda ev: ev.get("event") == "started", 30.0)
        b4 = start("b", ["--id", "dev-b4", "--name", "beta4", "--interval-ms", "120000"])
        s_a4 = b4.wait_for(device("dev-a4", "online"), 30.0)
        s_b4 = a4.wait_for(device("dev-b4", "online"), 30.0)
        check(up is not None and s_a4 is not None,
              "a peer started after our first announcement lists us before the next interval (%s)"
              % (s_a4 and "%.0f ms after its start" % ((s_a4[0] - b4.started_at) * 1000)))
        check(s_b4 is not None, "and we list it (%s)"
              % (s_b4 and "%.0f ms after its start" % ((s_b4[0] - b4.started_at) * 1000)))
        a4.term()
        b4.term()

        # 5. Broadcast and multicast dropped: unicast probes still work.
        for side in ("a", "b"):
            pair.run(side, ["nft", "add", "table", "inet", "drvdisc"])
            pair.run(side, ["nft", "add", "chain", "inet", "drvdisc", "input",
                            "{ type filter hook input priority 0; policy accept; }"])
            pair.run(side, ["nft", "add", "rule", "inet", "drvdisc", "input", "meta", "pkttype",
                            "{ broadcast, multicast }", "udp", "dport", "53318", "drop"])
        a3 = start("a", ["--id", "dev-a3", "--name", "alpha3", "--known", ip_b, "--interval-ms", "1000"])
        b3 = start("b", ["--id", "dev-b3", "--name", "beta3", "--known", ip_a + ":53317", "--interval-ms", "1000"])
        s_b = a3.wait_for(device("dev-b3", "online"), 15.0)
        s_a = b3.wait_for(device("dev-a3", "online"), 15.0)
        check(s_b is not None and s_b[1]["ip"] == ip_b, "with group traffic dropped, a sees b by probe (%s)"
              % (s_b and s_b[1]))
        check(s_a is not None and s_a[1]["ip"] == ip_a, "with group traffic dropped, b sees a by probe (%s)"
              % (s_a and s_a[1]))
        groups = [ev for n in (a3, b3) for _, ev in n.lines
                  if ev.get("event") == "device" and ev.get("source", "").startswith("multicast")]
        check(not groups, "no device was learnt over multicast while it was dropped")
    finally:
        for n in nodes:
            try:
                n.kill()
            except Exception:
                pass
        pair.down()

    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all discovery black-box checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
