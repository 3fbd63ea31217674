#!/usr/bin/env python3
"""A receiving drovel-daemon (Alpha, namespace a) against a real sending
daemon (Beta, namespace b, its first address) and a hostile host speaking the
wire and discovery protocols from Python (namespace b, more addresses on the
same cable), on what peers can make a daemon hold:

- maximal manifests: two of them held pending (one from each of two
  addresses) while Beta's 3,000-file send is asked, accepted and completes;
  Alpha's peak resident memory stays within 64 MiB of what it held before,
  and /receive/pending lists summaries, the whole list coming page by page;
- connection slots: 16 IPv6 addresses of one /64 get 16 connections between
  them; 16 IPv4 addresses holding 16 handshaken connections each (a
  resume_query every 5 s, re-dialled when closed) do not keep Beta's send
  out; a handshaken connection that stays silent is closed after a short
  idle time;
- an announcement flood: made-up ids from many addresses while Beta stays
  listed in every sample of /devices, and /refresh answers within a few
  seconds.

Prints the figures. Needs root for the namespaces; exit 77 = skipped
otherwise. Everything it makes is removed on every way out.

Usage: bounds.py DAEMON NETNS_PAIR
"""
import json
import os
import random
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import Wire, check, ended, in_netns, send_local, wait_until  # noqa: E402

PORT = nsapi.TRANSFER_PORT
DISCOVERY_PORT = 53318
MiB = 1 << 20


def resume_query(w):
    w.msg("resume_query", {"name": "x.bin", "size": 5 * MiB, "sha256": ""})
    return w.read()


def proc_kib(d, key):
    with open("/proc/%d/status" % d.proc.pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(d):
    # Linux: "5" resets the peak resident set size to the current one.
    with open("/proc/%d/clear_refs" % d.proc.pid, "w") as f:
        f.write("5")


def pending(d):
    status, items = d.get("/receive/pending")
    return items if status == 200 and isinstance(items, list) else []


# ------------------------------------------------------------ manifests

def maximal_manifest(session_id):
    """A send_request line of about 15.5 MiB: 2,048 entries with long paths,
    the largest manifest a receiver holds for confirmation."""
    entries = []
    for i in range(2048):
        name = "f%05d.bin" % i
        rel = "/".join(["d%02d-%s" % (k, "x" * 120) for k in range(60)]) + "/" + name
        entries.append(json.dumps({"fileId": i + 1, "name": name, "size": 1, "mimeType": "", "relativePath": rel,
                                   "modifiedAt": 0, "kind": "file"}, separators=(",", ":")))
    return ('{"type":"send_request","requestId":"","protocolVersion":"1.0","timestamp":0,"payload":'
            '{"sessionId":"%s","files":[%s]}}\n' % (session_id, ",".join(entries))).encode()


def section_manifests(a, b, ea, ns_b, srcs, tree):
    print("== two maximal manifests held while a 3,000-file send completes", flush=True)
    a.post("/config/receive-confirm", {"enabled": True})
    time.sleep(1.0)
    idle = proc_kib(a, "VmRSS")
    reset_peak(a)
    holders = []
    for n, src in enumerate(srcs):
        w = Wire(ns_b, src, a.ip, timeout=90)
        w.hello("max-%d" % n)
        line = maximal_manifest("max-session-%d" % n)
        if n == 0:
            print("   maximal manifest: %.1f MiB per line" % (len(line) / MiB), flush=True)
        w.send(line)
        holders.append(w)
        got = wait_until(lambda: any(p.get("sessionId") == "max-session-%d" % n for p in pending(a)), 30)
        check(got, "maximal manifest %d is held for the user's answer" % n)

    t0 = time.time()
    status, body = a.request("GET", "/receive/pending")
    took = time.time() - t0
    items = json.loads(body) if status == 200 else []
    print("   /receive/pending: %d bytes in %.3f s" % (len(body), took), flush=True)
    check(len(body) < 128 * 1024, "the pending list is a summary (%d bytes)" % len(body))
    big = [p for p in items if p.get("sessionId", "").startswith("max-session-")]
    check(len(big) == 2 and all(p.get("entryCount") == 2048 and len(p.get("files", [])) < 2048 for p in big),
          "summaries count every entry and list the first ones")
    names, offset = [], 0
    while offset < 2048:
        status, page = a.get("/receive/pending/files?sessionId=max-session-0&offset=%d" % offset)
        if status != 200 or not isinstance(page, dict) or not page.get("files"):
            break
        names += [f["name"] for f in page["files"]]
        offset += len(page["files"])
    check(names == ["f%05d.bin" % i for i in range(2048)], "the whole list comes page by page (%d)" % len(names))

    sid = send_local(b, a, [tree])
    asked = wait_until(lambda: any(p.get("sessionId") == sid for p in pending(a)), 30)
    check(asked, "Beta's 3,000-file send is asked")
    status, _ = a.post("/receive/accept", {"sessionId": sid, "trustDevice": False})
    check(status == 200, "accepted")
    end = ea.wait_for(ended(sid, "receive"), 120)
    check(end is not None and end["type"] == "session_completed", "Beta's send completes: %r" % end)
    received = sum(len(f) for _, _, f in os.walk(os.path.join(a.downloads, os.path.basename(tree))))
    check(received == 3000, "3,000 files received (%d)" % received)

    peak = proc_kib(a, "VmHWM")
    print("figure: resident memory %d KiB before, peak %d KiB while two maximal manifests were held and 3,000 "
          "files came in: %.1f MiB over idle" % (idle, peak, (peak - idle) / 1024), flush=True)
    check(peak - idle <= 64 * 1024, "peak within 64 MiB of idle (%.1f MiB)" % ((peak - idle) / 1024))
    for w in holders:
        w.close()
    for p in pending(a):
        a.post("/receive/decline", {"sessionId": p.get("sessionId")})


# ------------------------------------------------------------ slots

class Holder:
    """Keeps `count` handshaken connections from `src` open, a resume_query
    on each every `every` s, dialling again when one is closed."""

    def __init__(self, ns, src, dst, count, every):
        self.ns, self.src, self.dst, self.count, self.every = ns, src, dst, count, every
        self.conns = []
        self.handshakes = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _dial(self):
        try:
            w = Wire(self.ns, self.src, self.dst, timeout=3)
            w.hello("holder-" + self.src)
            self.handshakes += 1
            return w
        except (OSError, EOFError, ValueError):
            return None

    def _run(self):
        last = {}
        while not self.stop.is_set():
            while len(self.conns) < self.count and not self.stop.is_set():
                w = self._dial()
                if w is None:
                    break
                self.conns.append(w)
                last[w] = time.time()
            for w in list(self.conns):
                if time.time() - last[w] < self.every:
                    continue
                try:
                    resume_query(w)
                    last[w] = time.time()
                except (OSError, EOFError, ValueError):
                    w.close()
                    self.conns.remove(w)
            self.stop.wait(0.2)

    def alive(self):
        n = 0
        for w in list(self.conns):
            try:
                w.sock.setblocking(False)
                data = w.sock.recv(1, socket.MSG_PEEK)
                n += 1 if data else 0
            except BlockingIOError:
                n += 1
            except OSError:
                pass
            finally:
                try:
                    w.sock.setblocking(True)
                    w.sock.settimeout(3)
                except OSError:
                    pass
        return n

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        for w in self.conns:
            w.close()


def section_slots(a, b, ea, ns_b, v6, v4, src):
    print("== connection slots", flush=True)
    a.post("/config/receive-confirm", {"enabled": False})

    # 16 addresses of one /64: one group, 16 connections between them.
    holders = [Holder(ns_b, s, a.ip6, 16, 5) for s in v6]
    time.sleep(6)
    held6 = sum(h.alive() for h in holders)
    for h in holders:
        h.close()
    print("figure: 16 IPv6 addresses of one /64 x 16 handshaken connections: %d held" % held6, flush=True)
    check(held6 <= 16, "one /64 holds at most 16 connections (%d)" % held6)

    # 16 addresses x 16: every slot of the table, kept busy.
    holders = [Holder(ns_b, s, a.ip, 16, 5) for s in v4]
    time.sleep(8)
    held4 = sum(h.alive() for h in holders)
    print("   16 IPv4 addresses x 16 handshaken connections: %d held" % held4, flush=True)
    path = os.path.join(src, "through.txt")
    with open(path, "wb") as f:
        f.write(b"a legitimate send among 256 idle connections")
    t0 = time.time()
    sid = send_local(b, a, [path])
    end = ea.wait_for(ended(sid, "receive"), 60)
    took = time.time() - t0
    print("figure: Beta's send among %d held connections: %s after %.1f s"
          % (held4, end and end["type"], took), flush=True)
    check(end is not None and end["type"] == "session_completed", "Beta's send completes: %r" % end)
    for h in holders:
        h.close()

    # A handshaken connection that carries nothing is closed soon.
    w = Wire(ns_b, v4[0], a.ip, timeout=40)
    w.hello("silent")
    t0 = time.time()
    try:
        w.read()
    except (OSError, EOFError, ValueError):
        pass
    closed_after = time.time() - t0
    w.close()
    print("figure: a silent handshaken connection closed after %.1f s" % closed_after, flush=True)
    check(closed_after < 15, "a silent handshaken connection is closed after a short idle time (%.1f s)"
          % closed_after)


# ------------------------------------------------------------ flood

def announcement(device_id, ip):
    return json.dumps({"deviceId": device_id, "deviceName": "flood", "ip": ip, "port": PORT, "connectCode": "",
                       "protocolVersion": "1.0", "platform": "linux", "capabilities": None,
                       "timestamp": int(time.time() * 1000)}, separators=(",", ":")).encode()


def section_flood(pair, a, b, ns_b, srcs, b_id):
    print("== an announcement flood", flush=True)
    check(wait_until(lambda: b_id in ids(a), 60), "Alpha lists Beta before the flood")
    stop = threading.Event()
    sent = [0]
    rnd = random.Random(9)
    net = pair.ip("b").rsplit(".", 1)[0]

    def flood():
        socks = []
        for s in srcs:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((s, 0))
            socks.append(u)
        try:
            while not stop.is_set():
                for u in socks:
                    for _ in range(25):
                        p = announcement("%032x" % rnd.getrandbits(128), "%s.%d" % (net, rnd.randrange(200, 250)))
                        try:
                            u.sendto(p, (a.ip, DISCOVERY_PORT))
                            sent[0] += 1
                        except OSError:
                            pass
                time.sleep(0.002)
        finally:
            for u in socks:
                u.close()

    t = threading.Thread(target=lambda: in_netns(ns_b, flood), daemon=True)
    t0 = time.time()
    t.start()
    samples, missing, sizes = 0, 0, []
    refresh_took = None
    while time.time() - t0 < 20:
        listed = ids(a)
        samples += 1
        missing += 0 if b_id in listed else 1
        sizes.append(len(listed))
        if refresh_took is None and time.time() - t0 > 8:
            r0 = time.time()
            try:
                status, _ = a.post("/refresh", {}, timeout=60)
            except OSError:
                status = None
            refresh_took = time.time() - r0
            check(status == 200, "/refresh answers during the flood")
        time.sleep(0.4)
    stop.set()
    t.join(timeout=10)
    rate = sent[0] / max(0.1, time.time() - t0)
    print("figure: %d announcements of made-up ids (%.0f/s) from %d addresses: Beta listed in %d of %d samples; "
          "at most %d devices listed; /refresh took %.1f s"
          % (sent[0], rate, len(srcs), samples - missing, samples, max(sizes), refresh_took or -1), flush=True)
    check(missing == 0, "Beta is listed in every sample (%d of %d)" % (samples - missing, samples))
    # Bounded to about 4 s; probing every listed device would take well over 15 s.
    check(refresh_took is not None and refresh_took < 12, "/refresh answers within a few seconds (%s)" % refresh_took)


def ids(d):
    status, body = d.get("/devices")
    return {x.get("deviceId") for x in body} if status == 200 and isinstance(body, list) else set()


def make_tree(root, n):
    tree = os.path.join(root, "tree3000")
    for i in range(n):
        sub = os.path.join(tree, "d%02d" % (i // 100))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%04d.txt" % i), "wb") as f:
            f.write(b"file %d\n" % i)
    return tree


def run(binary, script):
    with nsapi.Testbed(script, "drvbnd", "drovel-bounds-") as bed:
        pair, root = bed.pair, bed.root
        ns_b = pair.ns("b")
        base = pair.ip("b").rsplit(".", 1)[0]
        v4 = ["%s.%d" % (base, 10 + i) for i in range(16)]
        v6 = ["fd00:231::b:%x" % (i + 1) for i in range(16)]
        flood_srcs = ["%s.%d" % (base, 40 + i) for i in range(32)]
        pair.add_addresses("b", v4 + v6 + flood_srcs)
        a = bed.daemon("a", binary, "Alpha", {"DROVEL_RECEIVE_CONFIRM": "1"})
        b = bed.daemon("b", binary, "Beta")
        a.ip6 = pair.env["DROVEL_NS_A_IP6"]
        if not bed.ready():
            return
        ea = bed.events(a)
        _, self_b = b.get("/self")
        src = os.path.join(root, "src")
        os.makedirs(src)
        tree = make_tree(src, 3000)
        sections = [
            lambda: section_manifests(a, b, ea, ns_b, v4[:2], tree),
            lambda: section_slots(a, b, ea, ns_b, v6, v4, src),
            lambda: section_flood(pair, a, b, ns_b, flood_srcs, self_b["DeviceID"]),
        ]
        nsapi.run_sections(sections)
        bed.check_alive()


if __name__ == "__main__":
    nsapi.main(run, open_files=8192)
