#!/usr/bin/env python3
"""The receiving daemon as its user meets it, with two real drovel-daemon
processes in the two namespaces of a pair made by scripts/netns-pair and
the cable slowed to 40 Mbit/s with a tc token bucket (tbf), so that a
transfer lasts long enough to be steered:

- pause, resume and cancel of a receive through the receiver's
  /tasks/state: a pause holds the byte count (both sides, 2 s), the
  snapshots show "paused" on both daemons, a resume completes the file
  byte-identical; a cancel ends both sides as "cancelled" and leaves no
  file in place; an id neither daemon runs still answers 500;
- a folder received twice, the second time placed under another name
  ("rename"): the receiver's stream names each of its 7 files by one path
  in every event, and each of them completes;
- a daemon started with no identity yet (its TLS identity is made at first
  start) receives a send made the moment the other daemon lists it, and is
  named after the computer although the shell variable HOSTNAME says
  otherwise (a daemon started by a program has no such variable).

Needs root, ip and tc; exit 77 = skipped otherwise. Everything it makes
(namespaces, processes, folders) is removed on every way out.

Usage: receiver_side.py DAEMON NETNS_PAIR
"""
import os
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import Daemon, check, ended, progress_bytes, send_local, stored_state, write_file  # noqa: E402

MiB = 1 << 20
RATE = "40mbit"


def settled(ev, sid, direction, limit=60.0):
    """The byte count once it has stopped moving for a second."""
    deadline = time.time() + limit
    last = progress_bytes(ev, sid, direction)
    while time.time() < deadline:
        time.sleep(1.0)
        now = progress_bytes(ev, sid, direction)
        if now == last:
            return now
        last = now
    return None


def snapshot_state(ev, sid, want, limit=60.0):
    """Waits for a snapshot that lists the session in state `want`; the
    state of the newest snapshot that lists it otherwise."""
    deadline = time.time() + limit
    seen = None
    while True:
        with ev.cond:
            for s in reversed(ev.snapshots):
                states = [x.get("state") for x in s.get("sessions") or [] if x.get("sessionId") == sid]
                if states:
                    seen = states[0]
                    break
        if seen == want or time.time() >= deadline:
            return seen
        time.sleep(0.1)


def wait_stored(d, sid, want, limit=60.0):
    deadline = time.time() + limit
    while True:
        got = stored_state(d, sid)
        if got == want or time.time() >= deadline:
            return got
        time.sleep(0.1)


def section_controls(a, b, ea, eb, src):
    print("== pause, resume and cancel from the receiving side", flush=True)
    size = 40 * MiB
    path = os.path.join(src, "steered.bin")
    write_file(path, os.urandom(size))
    sid = send_local(a, b, [path])
    first = eb.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_progress"
                        and e.get("direction") == "receive" and e.get("sentBytes", 0) > 0, 30)
    check(first is not None, "receive under way")

    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "paused"})
    check(status == 200 and r == {"ok": True}, "receiver's pause answered ok: %d %r" % (status, r))
    check(snapshot_state(eb, sid, "paused") == "paused", "receiver's snapshot shows the receive paused")
    check(wait_stored(a, sid, "paused") == "paused", "sender told: its session is stored as paused")
    held = settled(eb, sid, "receive")
    check(held is not None and 0 < held < size, "receiver's byte count settles while paused (%r)" % held)
    sender_held = settled(ea, sid, "send")
    time.sleep(2.0)
    check(progress_bytes(eb, sid, "receive") == held, "receiver's byte count held for 2 s (%r then %r)"
          % (held, progress_bytes(eb, sid, "receive")))
    check(progress_bytes(ea, sid, "send") == sender_held, "sender's byte count held for 2 s")
    check(ea.wait_for(ended(sid), 0.01) is None and eb.wait_for(ended(sid), 0.01) is None,
          "paused session neither completed nor failed")

    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "transferring"})
    check(status == 200 and r == {"ok": True}, "receiver's resume answered ok")
    check(snapshot_state(eb, sid, "transferring") == "transferring", "receiver's snapshot shows it running")
    eb_end, ea_end = eb.wait_for(ended(sid, "receive"), 60), ea.wait_for(ended(sid, "send"), 60)
    check(eb_end is not None and eb_end["type"] == "session_completed", "resumed receive completes: %r" % eb_end)
    check(ea_end is not None and ea_end["type"] == "session_completed", "resumed send completes: %r" % ea_end)
    got = os.path.join(b.downloads, "steered.bin")
    check(os.path.isfile(got) and nsapi.file_digest(got) == nsapi.file_digest(path), "received byte-identical")
    check(stored_state(a, sid) == "completed", "sender's session stored as completed")
    # A receive that has ended is not running any more.
    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "paused"})
    check(status == 500 and r == {"error": "session not found"}, "ended receive: 500 %r" % r)

    path2 = os.path.join(src, "dropped.bin")
    write_file(path2, os.urandom(size))
    sid = send_local(a, b, [path2])
    check(eb.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_progress"
                      and e.get("direction") == "receive" and e.get("sentBytes", 0) > 0, 30) is not None,
          "second receive under way")
    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
    check(status == 200 and r == {"ok": True}, "receiver's cancel answered ok")
    eb_end, ea_end = eb.wait_for(ended(sid, "receive"), 60), ea.wait_for(ended(sid, "send"), 60)
    check(eb_end is not None and eb_end["type"] == "session_failed", "receive ends unfinished: %r" % eb_end)
    check(ea_end is not None and ea_end["type"] == "session_failed", "send ends unfinished: %r" % ea_end)
    check(snapshot_state(eb, sid, "cancelled") == "cancelled", "receiver's snapshot shows it cancelled")
    check(wait_stored(a, sid, "cancelled") == "cancelled",
          "sender's session stored as cancelled (%r)" % stored_state(a, sid))
    check(snapshot_state(ea, sid, "cancelled") == "cancelled", "sender's snapshot shows it cancelled")
    time.sleep(1.0)
    check(not os.path.exists(os.path.join(b.downloads, "dropped.bin")), "no file in place after the cancel")
    left = sorted(os.listdir(b.downloads))
    check(all(n in ("steered.bin",) or n.startswith(".dropped.bin.part") for n in left),
          "only the hidden part file and its sidecar stay behind: %r" % left)

    for d in (a, b):
        status, r = d.post("/tasks/state", {"sessionId": "no-such-session", "state": "paused"})
        check(status == 500 and r == {"error": "session not found"}, "%s: unknown session 500 %r" % (d.name, r))


def section_renamed_folder(a, b, eb, src):
    print("== a folder received again under another name", flush=True)
    top = os.path.join(src, "photos-2024")
    names = ["img_%d.jpg" % i for i in range(1, 6)] + ["raw/img_6.dng", "raw/img_7.dng"]
    for i, n in enumerate(names):
        write_file(os.path.join(top, n), os.urandom(64 * 1024 + i))
    first = send_local(a, b, [top])
    e = eb.wait_for(ended(first, "receive"), 60)
    check(e is not None and e["type"] == "session_completed", "first copy received")
    sid = send_local(a, b, [top])
    e = eb.wait_for(ended(sid, "receive"), 60)
    check(e is not None and e["type"] == "session_completed", "second copy received")
    placed = [d for d in os.listdir(b.downloads) if d.startswith("photos-2024 (")]
    check(len(placed) == 1, "second copy placed under another name: %r" % placed)
    # The file events and the writer's own events of one file name the same
    # path, so a client that merges by path shows one row per file.
    paths = {}
    with eb.cond:
        for ev in eb.events:
            if ev.get("sessionId") == sid and ev.get("filePath"):
                paths.setdefault(ev["filePath"], set()).add(ev["type"])
    check(len(paths) == 7, "the stream names 7 distinct paths for 7 files: %r" % sorted(paths))
    check(all("file_completed" in types for types in paths.values()), "each of them completed")
    check(all("session_finalizing" in types for types in paths.values()),
          "the writer's events use the same paths: %r" % paths)
    finals = [ev.get("finalPath", "") for ev in eb.session(sid, ("file_completed",))]
    check(placed and all(os.sep + placed[0] + os.sep in f for f in finals),
          "every final path lies in the renamed folder")


def section_fresh_peer(pair, binary, root, a, ea, b, src):
    print("== a send the moment a newly started daemon is listed", flush=True)
    b.stop()
    _, devs = a.get("/devices")
    known = {d.get("deviceId") for d in devs}
    path = os.path.join(src, "welcome.bin")
    write_file(path, os.urandom(2 * MiB))
    # No identity yet, and the shell's HOSTNAME would name it wrongly.
    fresh = Daemon(pair, "b", binary, root, "Fresh",
                   {"DROVEL_DEVICE_NAME": "", "HOSTNAME": "shell-variable-name", "COMPUTERNAME": "",
                    "DEVICE_NAME": ""})
    listed = None
    deadline = time.time() + 60
    while listed is None and time.time() < deadline:
        _, devs = a.get("/devices")
        for d in devs:
            if d.get("deviceId") not in known and d.get("ip") == fresh.ip and d.get("status") == "online":
                listed = d
        if listed is None:
            time.sleep(0.02)
    if not check(listed is not None, "the new daemon is listed"):
        return fresh
    sid = send_local(a, fresh, [path])
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_completed", "the send made at once completes: %r" % e)
    got = os.path.join(fresh.downloads, "welcome.bin")
    check(os.path.isfile(got) and nsapi.file_digest(got) == nsapi.file_digest(path), "received byte-identical")
    host = socket.gethostname()
    check(listed.get("deviceName") == host, "listed under the computer's name %r: %r" % (host, listed))
    if check(fresh.wait_ready(), "the new daemon serves its API"):
        _, me = fresh.get("/self")
        check(me.get("DeviceName") == host, "named after the computer: %r" % me.get("DeviceName"))
    return fresh


def run(binary, script):
    with nsapi.Testbed(script, "drvrx", "drovel-rxside-") as bed:
        pair, root = bed.pair, bed.root
        pair.shape("a", RATE)
        pair.shape("b", RATE)
        a = bed.daemon("a", binary, "Alpha")
        b = bed.daemon("b", binary, "Beta")
        if not bed.ready():
            return
        ea, eb = bed.events(a), bed.events(b)
        src = os.path.join(root, "src")
        os.makedirs(src)
        fresh = []
        nsapi.run_sections([
            lambda: section_controls(a, b, ea, eb, src),
            lambda: section_renamed_folder(a, b, eb, src),
            lambda: fresh.append(section_fresh_peer(pair, binary, root, a, ea, b, src)),
        ])
        bed.daemons += fresh


if __name__ == "__main__":
    nsapi.main(run, tools={"tc": "needs tc to slow the cable"})
