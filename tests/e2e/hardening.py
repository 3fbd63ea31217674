#!/usr/bin/env python3
"""A hostile LAN and a hostile local process against real drovel-daemon
processes in the two namespaces of scripts/netns-pair:

- damaged stores: sessions.json, devices.json, trusted_peers.json,
  trusted_receive_devices.json (garbage, truncated, wrong type, empty) and a
  device id file that is not 32 hexadecimal characters; the daemon starts,
  each damaged file is kept aside under a ".corrupt-" name and logged at WARN;
- discovery: a daemon is listed by its peer as soon as it starts (its first
  announcement goes out at once); a trusted peer's address survives a
  spoofed announcement and a spoofed goodbye from another address, while its
  own goodbye still counts; a flood of announcements with made-up ids keeps
  the registry at its cap, takes new ids from one source only at a bounded
  rate, and devices.json is written at most about once a second;
- the local API: hundreds of clients dripping their request headers while
  /healthz keeps answering, each dripping client cut at the header deadline.

Prints the figures (registry size, writes per second, /healthz latency).
Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes is removed on every way out.

Usage: hardening.py DAEMON NETNS_PAIR
"""
import ctypes
import glob
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nsapi import Daemon, check, in_netns, wait_until  # noqa: E402
import nsapi  # noqa: E402

DISCOVERY_PORT = 53318
CAP = 1024


def devices(d):
    status, body = d.get("/devices")
    return body if status == 200 and isinstance(body, list) else []


def find(d, device_id):
    for x in devices(d):
        if x.get("deviceId") == device_id:
            return x
    return None


def self_id(d):
    status, body = d.get("/self")
    return body.get("DeviceID") if status == 200 else None


# ------------------------------------------------------------ inotify

_libc = ctypes.CDLL(None, use_errno=True)
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08


class RenameCounter:
    """Counts renames onto one file name in a folder (how stores are saved),
    with their times."""

    def __init__(self, folder, name):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.name = name.encode()
        self.times = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            off = 0
            while off + 16 <= len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, off)
                name = data[off + 16:off + 16 + length].rstrip(b"\0")
                if mask & IN_MOVED_TO and name == self.name:
                    self.times.append(time.time())
                off += 16 + length

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


# ------------------------------------------------------------ datagrams


def announcement(device_id, ip, name="spoof", goodbye=False, port=53317):
    a = {"deviceId": device_id, "deviceName": name, "ip": ip, "port": port, "connectCode": "",
         "protocolVersion": "1.0", "platform": "linux", "capabilities": None,
         "timestamp": int(time.time() * 1000)}
    if goodbye:
        a["goodbye"] = True
    return json.dumps(a, separators=(",", ":")).encode()


def send_datagrams(pair, side, source_ip, target_ip, payloads):
    def run():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((source_ip, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            for p in payloads:
                while True:
                    try:
                        s.sendto(p, (target_ip, DISCOVERY_PORT))
                        break
                    except (BlockingIOError, OSError) as e:
                        if getattr(e, "errno", None) not in (11, 105):
                            raise
                        time.sleep(0.001)
        finally:
            s.close()
    in_netns(pair.ns(side), run)


# ------------------------------------------------------------ stores

STORES = ["sessions.json", "devices.json", "trusted_peers.json", "trusted_receive_devices.json"]
DAMAGE = {
    "garbage": lambda name: bytes(random.Random(name).randrange(256) for _ in range(4096)),
    "truncated": lambda name: {
        "sessions.json": b'{"1":{"sessionId":"1","state":"compl',
        "devices.json": b'[{"deviceId":"x","ip":"10.0.0.9","po',
        "trusted_peers.json": b'{"device:x":"ab12',
        "trusted_receive_devices.json": b'{"devices":{"x":"Lap',
    }[name],
    "wrong type": lambda name: {
        "sessions.json": b'[1,2,3]',
        "devices.json": b'{"deviceId":"x"}',
        "trusted_peers.json": b'{"device:x":42}',
        "trusted_receive_devices.json": b'{"devices":["x"]}',
    }[name],
    "empty": lambda name: b"",
}
BAD_IDS = {"garbage": bytes(range(256)) * 16, "truncated": b"0123456789abcdef", "wrong type": b"x" * 32,
           "empty": b""}


def stores_case(pair, daemon_bin, root, kind):
    name = "stores-" + kind.replace(" ", "-")
    app = os.path.join(root, name, "app")
    os.makedirs(app, exist_ok=True)
    for store in STORES:
        with open(os.path.join(app, store), "wb") as f:
            f.write(DAMAGE[kind](store))
    with open(os.path.join(app, "device_id"), "wb") as f:
        f.write(BAD_IDS[kind])
    d = Daemon(pair, "a", daemon_bin, root, name, {"DROVEL_MDNS_DISABLED": "1"})
    try:
        ok = check(d.wait_ready(), "%s stores: the daemon starts" % kind)
        if ok:
            d.get("/self")
        log = d.log_text()
        d.stop()
        damaged = kind != "empty"
        for store in STORES:
            aside = glob.glob(os.path.join(app, store + ".corrupt-*"))
            if damaged:
                moved_ok = len(aside) == 1 and open(aside[0], "rb").read() == DAMAGE[kind](store)
                check(moved_ok, "%s %s: moved aside with its bytes (%s)" % (kind, store, [os.path.basename(a) for a in aside]))
                warned = any("level=WARN" in line and "store damaged" in line and store in line
                             for line in log.splitlines())
                check(warned, "%s %s: logged at WARN" % (kind, store))
            else:
                check(not aside, "empty %s: nothing moved aside" % store)
        ids = glob.glob(os.path.join(app, "device_id.corrupt-*"))
        new_id = open(os.path.join(app, "device_id"), "rb").read().decode("latin-1")
        check(len(new_id) == 32 and all(c in "0123456789abcdef" for c in new_id),
              "%s device id file: a new id made (%r)" % (kind, new_id[:40]))
        if kind != "empty":
            check(len(ids) == 1 and open(ids[0], "rb").read() == BAD_IDS[kind],
                  "%s device id file: the old content moved aside" % kind)
            check("device id file invalid" in log, "%s device id file: logged" % kind)
    finally:
        d.stop()


# ------------------------------------------------------------ discovery


def discovery_cases(pair, daemon_bin, root):
    a = Daemon(pair, "a", daemon_bin, root, "disc-a", {"DROVEL_MDNS_DISABLED": "1"})
    b = None
    try:
        if not check(a.wait_ready(), "daemon a ready"):
            return
        spawned = time.time()
        b = Daemon(pair, "b", daemon_bin, root, "disc-b", {"DROVEL_MDNS_DISABLED": "1"})
        if not check(b.wait_ready(), "daemon b ready"):
            return
        ready = time.time()
        b_id = self_id(b)
        listed = wait_until(lambda: find(a, b_id), 60)
        listed_at = time.time()
        check(listed is not None, "a lists b")
        print("figure: b listed by a %.2f s after its spawn, %.2f s after it answered /healthz"
              % (listed_at - spawned, listed_at - ready), flush=True)
        # The silent first interval alone would be 3 s after the start of b's
        # discovery, which comes before b answers /healthz.
        check(listed_at - ready < 2.5, "b is listed without waiting an interval (%.2f s)" % (listed_at - ready))

        # Trust b; then spoof it from another address of b's namespace.
        b_ip = pair.ip("b")
        st, body = a.post("/device/trust", {"deviceId": b_id, "deviceName": "disc-b", "ip": b_ip,
                                            "port": 53317, "platform": "linux"})
        check(st == 200, "a trusts b")
        spoof_ip = b_ip.rsplit(".", 1)[0] + ".77"
        iface = pair.env.get("DROVEL_NS_IFACE", "")
        in_netns(pair.ns("b"), lambda: os.system("ip addr add %s/24 dev %s" % (spoof_ip, iface)))
        send_datagrams(pair, "b", spoof_ip, a.ip, [announcement(b_id, spoof_ip, "evil")] * 3)
        time.sleep(1.0)
        rec = find(a, b_id)
        check(rec is not None and rec["ip"] == b_ip and rec.get("trusted"),
              "spoofed announcement: trusted b keeps its address (%s)" % (rec and rec["ip"]))
        check(rec is not None and rec["deviceName"] == "disc-b", "spoofed announcement: b keeps its name")
        send_datagrams(pair, "b", spoof_ip, a.ip, [announcement(b_id, b_ip, "disc-b", goodbye=True)] * 3)
        time.sleep(1.0)
        rec = find(a, b_id)
        check(rec is not None and rec["status"] == "online", "spoofed goodbye: b stays online")
        # An untrusted device follows its announcements as before.
        send_datagrams(pair, "b", spoof_ip, a.ip, [announcement("u-1", b_ip)])
        send_datagrams(pair, "b", spoof_ip, a.ip, [announcement("u-1", spoof_ip)])
        rec = wait_until(lambda: (find(a, "u-1") or {}).get("ip") == spoof_ip, 30)
        check(rec, "an untrusted device follows its announcement to a new address")
        # b's own goodbye (on stop) still counts.
        b.stop()
        rec = wait_until(lambda: (find(a, b_id) or {}).get("status") == "offline", 30)
        check(rec, "b's own goodbye marks it offline")
        b = None

        # The flood: made-up ids from made-up announced addresses, all from
        # one source.
        counter = RenameCounter(a.app, "devices.json")
        n = 100000
        rnd = random.Random(7)
        payloads = [announcement("%032x" % rnd.getrandbits(128),
                                 "10.%d.%d.%d" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(1, 255)),
                                 "flood") for _ in range(n)]
        sizes = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                sizes.append(len(devices(a)))
                stop.wait(0.25)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        t0 = time.time()
        for i in range(0, n, 5000):
            send_datagrams(pair, "b", spoof_ip, a.ip, payloads[i:i + 5000])
        sent = time.time() - t0
        time.sleep(3.0)  # the daemon catches up, the saver writes
        wait_until(lambda: counter.times, 30)  # a loaded saver may write later
        stop.set()
        sampler.join()
        span = time.time() - t0
        counter.close()
        final = len(devices(a))
        with open(os.path.join(a.app, "devices.json")) as f:
            stored = len(json.load(f))
        writes = counter.times
        gaps = [b - a for a, b in zip(writes, writes[1:])]
        print("figure: %d announcements sent in %.1f s; registry listed at most %d devices (final %d, %d in "
              "devices.json); %d writes of devices.json in %.1f s, shortest gap between two %.2f s"
              % (n, sent, max(sizes + [final]), final, stored, len(writes), span, min(gaps) if gaps else 0),
              flush=True)
        check(max(sizes + [final]) <= CAP and stored <= CAP, "registry stays at the cap")
        # One source adds new devices at a bounded rate (a burst of 16, then
        # one a second), but it still adds them.
        check(8 <= final <= 16 + span + 4, "the registry takes new devices from one source at its rate (%d in "
              "%.1f s)" % (final, span))
        check(1 <= len(writes) <= span + 2 and all(g > 0.8 for g in gaps), "devices.json writes are batched")
        check(find(a, b_id) is not None, "the trusted device survives the flood")
        st, _ = a.get("/healthz")
        check(st == 200, "a still answers after the flood")
    finally:
        if b:
            b.stop()
        a.stop()


# ------------------------------------------------------------ slow headers


def slow_headers_case(pair, daemon_bin, root, clients=600):
    d = Daemon(pair, "a", daemon_bin, root, "slow", {"DROVEL_MDNS_DISABLED": "1"})
    socks = []
    try:
        if not check(d.wait_ready(), "daemon ready for the slow-header run"):
            return

        def open_all():
            out = []
            for _ in range(clients):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", d.port))
                except BlockingIOError:
                    pass
                out.append(s)
            return out
        socks = in_netns(d.ns, open_all)
        stop = threading.Event()
        cut = set()
        # Clients told "400" by their header deadline, and a lock that keeps
        # the dripper from reading the sockets while they are looked at.
        timed_out = set()
        turn = threading.Lock()
        first_pass = threading.Event()

        def drip():
            start = b"GET /config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % d.port
            sent_start = set()
            while not stop.is_set():
                with turn:
                    for i, s in enumerate(socks):
                        if i in cut:
                            continue
                        try:
                            s.send(start if i not in sent_start else b"a")
                            sent_start.add(i)
                        except (BlockingIOError, InterruptedError):
                            pass
                        except OSError:
                            cut.add(i)
                        try:
                            got = s.recv(4096)
                            if got.startswith(b"HTTP/1.1 400"):
                                timed_out.add(i)
                            if got == b"" or got.startswith(b"HTTP/1.1 400"):
                                cut.add(i)
                        except (BlockingIOError, InterruptedError):
                            pass
                        except OSError:
                            cut.add(i)
                first_pass.set()
                stop.wait(1.0)

        def deadline_answers():
            """How many dripping clients have been answered "400" by their
            header deadline so far (read without taking what is pending)."""
            with turn:
                seen = set(timed_out)
                for i, s in enumerate(socks):
                    if i in seen or i in cut:
                        continue
                    try:
                        if s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT).startswith(b"HTTP/1.1 400"):
                            seen.add(i)
                    except OSError:
                        pass
                return len(seen)

        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        first_pass.wait(60)
        latencies, failures = [], 0
        # A /healthz held back behind the dripping clients would be answered
        # only once a slot frees, that is after the first of them has been
        # answered "400" at its 10 s header deadline. So the requests made
        # before any such answer must come back before one; they go one at a
        # time, so only the one in flight as the first 400 lands may not.
        early_asked = early_held = 0
        t_end = time.time() + 14
        while time.time() < t_end:
            before = deadline_answers() == 0
            t0 = time.time()
            try:
                st, _ = d.request("GET", "/healthz", timeout=30)
                if st != 200:
                    failures += 1
            except Exception:  # noqa: BLE001 - counted
                failures += 1
            latencies.append(time.time() - t0)
            if before:
                early_asked += 1
                if deadline_answers() > 0:
                    early_held += 1
            time.sleep(0.25)
        stop.set()
        dripper.join()
        latencies.sort()
        print("figure: %d dripping clients; /healthz answered %d times, %d failures, median %.3f s, max %.3f s; "
              "%d dripping clients cut by the header deadline within %.0f s"
              % (clients, len(latencies) - failures, failures, latencies[len(latencies) // 2], latencies[-1],
                 len(cut), 15), flush=True)
        check(failures == 0, "/healthz always answered 200")
        check(early_asked - early_held >= 1 and early_held <= 1,
              "/healthz answered beside the dripping clients, not after their header deadline "
              "(%d asked before it, %d answered only after it)" % (early_asked, early_held))
        # Those served first are cut at 10 s; the rest wait to be accepted
        # and are cut 10 s after that, mostly after this run.
        check(len(cut) >= 50, "dripping clients are cut by the header deadline (%d of %d)" % (len(cut), clients))
    finally:
        for s in socks:
            s.close()
        d.stop()


def run(daemon_bin, script):
    with nsapi.Testbed(script, "drhard", "drovel-hardening-") as bed:
        for kind in DAMAGE:
            stores_case(bed.pair, daemon_bin, bed.root, kind)
        discovery_cases(bed.pair, daemon_bin, bed.root)
        slow_headers_case(bed.pair, daemon_bin, bed.root)


if __name__ == "__main__":
    nsapi.main(run, open_files=8192)
