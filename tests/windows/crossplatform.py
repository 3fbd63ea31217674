#!/usr/bin/env python3
"""The Windows daemon and the Linux daemon on one LAN: drovel-daemon.exe
under Wine in namespace a (its own Wine prefix, its wineserver inside the
namespace), the Linux drovel-daemon in namespace b (scripts/netns-pair).

- discovery: each lists the other in /devices, with its address and
  platform ("windows", "linux");
- a folder tree with non-ASCII names, empty files and a 64 MiB file goes
  each way through /tasks/send-local and arrives byte-identical;
- every transfer connection on the cable starts with a TLS handshake record
  (the wire is watched from namespace b);
- resume, each way: the cable is slowed with tc so that the receiver can be
  killed (SIGKILL) in the middle of a 64 MiB file; started again, the same
  send continues from the part file and the file arrives byte-identical,
  with no part file left; on the Windows side the part file carries the
  hidden attribute and the received file does not.

Needs root for the namespaces (exit 77 = skipped otherwise). Everything it
makes (namespaces, processes, Wine prefixes, folders) is removed on every
way out.

Usage: crossplatform.py DAEMON_EXE LINUX_DAEMON NETNS_PAIR WINE_TEMPLATE
"""
import errno
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winens  # noqa: E402
from winens import nsapi, winpath  # noqa: E402
from nsapi import Daemon, Events, check, ended, in_netns  # noqa: E402

MiB = 1 << 20
PORT = 53317
ENV = {"DROVEL_TLS_ENABLE": "1", "DROVEL_CONFLICT_STRATEGY": "rename"}


def write_random(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MiB)
            f.write(rnd.randbytes(n))
            left -= n


def make_tree(top):
    files = {
        "empty file": 0,
        "naïve résumé.txt": 4095,
        "深 层/数据 文件.bin": 3 * MiB + 1,
        "深 层/zero.bin": 0,
        "Ünïcödé ordner/ελληνικά.dat": 77,
        "big 64 MiB.bin": 64 * MiB,
    }
    for i, (rel, size) in enumerate(sorted(files.items())):
        write_random(os.path.join(top, rel), size, i)


class TlsWatch:
    """Watches the cable from one namespace (a packet socket) and keeps the
    first payload bytes that each client sent on a transfer connection: the
    payload right after its SYN (by sequence number, so a missed packet
    cannot pass for the first)."""

    def __init__(self, ns, iface):
        def open_sock():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            s.bind((iface, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * MiB)
            s.settimeout(0.2)
            return s

        self.sock = in_netns(ns, open_sock)
        self.isn = {}
        self.first = {}
        self.lock = threading.Lock()
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            try:
                frame = self.sock.recv(65600)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
                continue
            ihl = (frame[14] & 15) * 4
            t = 14 + ihl
            src, dst = socket.inet_ntoa(frame[26:30]), socket.inet_ntoa(frame[30:34])
            sport, dport, seq = struct.unpack("!HHI", frame[t:t + 8])
            if dport != PORT:
                continue
            flags = frame[t + 13]
            flow = (src, sport, dst, dport)
            with self.lock:
                if flags & 0x02:
                    self.isn[flow] = seq
                    continue
                if flow in self.first or flow not in self.isn:
                    continue
                payload = frame[t + (frame[t + 12] >> 4) * 4:14 + struct.unpack("!H", frame[16:18])[0]]
                if payload and seq == (self.isn[flow] + 1) & 0xFFFFFFFF:
                    self.first[flow] = payload[:8]

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.sock.close()

    def report(self):
        with self.lock:
            return dict(self.first)


def wait_devices(d, other_id, limit=40.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            status, devs = d.get("/devices", timeout=5)
        except OSError:
            status, devs = 0, []
        if status == 200:
            for dev in devs:
                if dev.get("deviceId") == other_id:
                    return dev
        time.sleep(0.5)
    return None


def send_local(frm, to, paths):
    status, r = frm.post("/tasks/send-local", {"target": to.ip, "paths": paths}, timeout=30)
    check(status == 200 and r.get("ok") is True and r.get("sessionId"),
          "%s: send-local to %s accepted: %r" % (frm.name, to.name, r))
    return r.get("sessionId", "")


def dos_hidden(path):
    """Whether Wine keeps the Windows hidden attribute for `path` (in its
    "user.DOSATTRIB" extended attribute); None when it cannot be read."""
    try:
        raw = os.getxattr(path, "user.DOSATTRIB")
    except OSError as e:
        return False if e.errno == errno.ENODATA else None
    try:
        return bool(int(raw.split(b"\0")[0].decode(), 0) & 0x2)
    except ValueError:
        return None


def kill(d):
    """SIGKILL: a crash or a pulled plug, no clean-up."""
    if d.proc.poll() is None:
        d.proc.send_signal(signal.SIGKILL)
    d.proc.wait()
    d.log.close()


def part_files(folder):
    out = []
    for dirpath, _, files in os.walk(folder):
        out += [os.path.join(dirpath, f) for f in files if f.endswith((".part", ".part.meta.json"))]
    return out


def section_discovery(w, lx, self_w, self_l):
    print("== discovery", flush=True)
    dev = wait_devices(w, self_l["DeviceID"])
    check(dev is not None and dev.get("ip") == lx.ip and dev.get("platform") == "linux",
          "the Windows daemon lists the Linux daemon at %s: %r" % (lx.ip, dev))
    dev = wait_devices(lx, self_w["DeviceID"])
    check(dev is not None and dev.get("ip") == w.ip and dev.get("platform") == "windows",
          "the Linux daemon lists the Windows daemon at %s: %r" % (w.ip, dev))


def section_tree(frm, to, ef, et, src_path, top, label):
    print("== folder tree, %s" % label, flush=True)
    sid = send_local(frm, to, [src_path])
    fe, te = ef.wait_for(ended(sid, "send"), 240), et.wait_for(ended(sid, "receive"), 240)
    check(fe is not None and fe["type"] == "session_completed", "%s: the sender completes: %r" % (label, fe))
    check(te is not None and te["type"] == "session_completed", "%s: the receiver completes: %r" % (label, te))
    name = os.path.basename(top)
    got = os.path.join(to.downloads, name)
    want = nsapi.tree_digest(top)
    have = nsapi.tree_digest(got) if os.path.isdir(got) else {}
    check(want == have, "%s: the tree arrives byte-identical (%d entries)" % (label, len(want)))
    if want != have:
        print("   missing: %r" % sorted(set(want) - set(have)))
        print("   extra or different: %r" % sorted(k for k in have if want.get(k) != have[k]))
    check(part_files(to.downloads) == [], "%s: no part file left: %r" % (label, part_files(to.downloads)))


def shape(ns, iface, on):
    """Slows the cable's egress in namespace `ns` (about 60 Mbit/s) or lifts
    that again."""
    if on:
        cmd = ["tc", "qdisc", "replace", "dev", iface, "root", "tbf", "rate", "60mbit", "burst", "64kb",
               "latency", "200ms"]
    else:
        cmd = ["tc", "qdisc", "del", "dev", iface, "root"]
    subprocess.run(["ip", "netns", "exec", ns] + cmd, check=on, timeout=10, capture_output=True)


def section_resume(frm, to, ef, start_receiver, path, label, iface):
    """Kills the receiver `to` in the middle of `path`, starts it again and
    sends again; returns the new receiver."""
    print("== resume after the receiver is killed, %s" % label, flush=True)
    name = os.path.basename(path)
    want = nsapi.file_digest(path)
    size = os.path.getsize(path)
    part = os.path.join(to.downloads, "." + name + ".part")
    shape(frm.ns, iface, True)
    try:
        sid = send_local(frm, to, [winpath(path)] if frm.is_windows else [path])
        deadline = time.time() + 120
        while time.time() < deadline and (not os.path.exists(part) or os.path.getsize(part) < 8 * MiB):
            time.sleep(0.02)
        hidden_part = dos_hidden(part) if to.is_windows else None
        kill(to)
        have = os.path.getsize(part) if os.path.exists(part) else 0
        if to.is_windows:
            check(hidden_part is True, "%s: the part file carries the hidden attribute (%r)" % (label, hidden_part))
        check(8 * MiB <= have < size, "%s: the receiver is killed mid-file (%d of %d bytes in its part file)"
              % (label, have, size))
        # The sender may retry for a while; the user gives up on it then.
        e = ef.wait_for(ended(sid, "send"), 20)
        if e is None:
            frm.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
            e = ef.wait_for(ended(sid, "send"), 30)
        check(e is not None and e["type"] == "session_failed", "%s: the first send ends unfinished: %r"
              % (label, e))
    finally:
        shape(frm.ns, iface, False)
    to = start_receiver()
    if not check(to.wait_ready(), "%s: the receiver starts again" % label):
        return to
    et = Events(to)
    try:
        sid = send_local(frm, to, [winpath(path)] if frm.is_windows else [path])
        fe = ef.wait_for(ended(sid, "send"), 240)
        check(fe is not None and fe["type"] == "session_completed", "%s: the second send completes: %r"
              % (label, fe))
        started = et.wait_for(lambda ev: ev.get("sessionId") == sid and ev["type"] == "file_started", 30)
        check(started is not None and started.get("sentBytes", 0) > 0,
              "%s: the second send continues from the part file: %r" % (label, started))
        got = os.path.join(to.downloads, name)
        check(os.path.exists(got) and nsapi.file_digest(got) == want, "%s: the resumed file is byte-identical" % label)
        if to.is_windows:
            check(dos_hidden(got) is False, "%s: the received file is not hidden (%r)" % (label, dos_hidden(got)))
        check(part_files(to.downloads) == [], "%s: no part file left: %r" % (label, part_files(to.downloads)))
    finally:
        et.close()
    return to


def run(exe, linux_daemon, script, template):
    root = tempfile.mkdtemp(prefix="drovel-xplat-")
    pair = nsapi.Pair(script, "drvxpl")
    daemons, streams, wines, watch = [], [], [], None
    try:
        winens.need_programs(exe, linux_daemon)
        pair.up()
        winens.make_template(pair, template)
        iface = pair.env["DROVEL_NS_IFACE"]
        wine = winens.WineSide(pair, "a", template, root, "a")
        wines.append(wine)
        check(True, "the Wine prefix's wineserver runs inside namespace a")
        watch = TlsWatch(pair.ns("b"), iface)

        def start_windows():
            d = winens.WineDaemon(wine, exe, root, "Fenster", ENV)
            d.is_windows = True
            daemons.append(d)
            return d

        def start_linux():
            d = Daemon(pair, "b", linux_daemon, root, "Pinguin", ENV)
            d.is_windows = False
            daemons.append(d)
            return d

        w, lx = start_windows(), start_linux()
        for d in (w, lx):
            if not check(d.wait_ready(), "%s starts and serves /healthz" % d.name):
                return
        ew, el = Events(w), Events(lx)
        streams += [ew, el]
        _, self_w = w.get("/self")
        _, self_l = lx.get("/self")
        section_discovery(w, lx, self_w, self_l)

        src = os.path.join(root, "src")
        top = os.path.join(src, "Baum ünï 文件夹")
        make_tree(top)
        section_tree(lx, w, el, ew, top, top, "Linux to Windows")
        section_tree(w, lx, ew, el, winpath(top), top, "Windows to Linux")

        big = os.path.join(src, "resume 64.bin")
        write_random(big, 64 * MiB, 99)

        def restart_windows():
            daemons.remove(w_box[0])
            w_box[0] = start_windows()
            return w_box[0]

        def restart_linux():
            daemons.remove(l_box[0])
            l_box[0] = start_linux()
            return l_box[0]

        w_box, l_box = [w], [lx]
        ew.close()
        streams.remove(ew)
        w = section_resume(lx, w, el, restart_windows, big, "Linux to Windows", iface)
        ew = Events(w)
        streams.append(ew)
        el.close()
        streams.remove(el)
        lx = section_resume(w, lx, ew, restart_linux, big, "Windows to Linux", iface)

        watch.stop()
        flows = watch.report()
        check(len(flows) >= 4, "transfer connections were seen on the cable: %d" % len(flows))
        plain = {f: v for f, v in flows.items() if v[:1] != b"\x16" or v[1:2] != b"\x03"}
        check(not plain, "every transfer connection starts with a TLS handshake record: %r" % plain)
        for d in daemons:
            check(d.proc.poll() is None, "%s still running at the end" % d.name)
    finally:
        if watch is not None:
            watch.stop()
        for s in streams:
            s.close()
        winens.teardown(pair, root, wines, daemons, 40)


def main():
    nsapi.need_namespaces()
    run(*[os.path.abspath(a) for a in sys.argv[1:5]])
    nsapi.finish()


if __name__ == "__main__":
    main()
