#!/usr/bin/env python3
"""The receive side of two real drovel-daemon processes (namespaces of
scripts/netns-pair) against what a hostile or unlucky peer leaves behind:

- planted part files: a send of files named like another file's part file
  and sidecar is refused; a part file and sidecar of the same file that
  another device left in the download folder are never continued: the real
  sender's file arrives byte-identical, without the foreign bytes;
- a real resume still works: the receiver is killed (SIGKILL) while a
  paused send holds a part file, started again, and the same file sent
  again continues from the part file and arrives byte-identical;
- a full disk: the receiver's download folder is a small tmpfs; a file that
  does not fit fails, leaves no part file and no sidecar behind, and a file
  that fits is received right after.

Needs root (namespaces, mount); exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, mounts, folders) is removed on every way out.

Usage: receive_hardening.py DAEMON NETNS_PAIR
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import Events, check, ended, send_local  # noqa: E402

MiB = 1 << 20


def make_file(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = hashlib.sha256(seed.encode()).digest() * (MiB // 32)
    with open(path, "wb") as f:
        left = size
        i = 0
        while left > 0:
            chunk = bytes([i % 251]) + block[1:min(left, MiB)]
            f.write(chunk)
            left -= len(chunk)
            i += 1


def leftovers(folder):
    out = []
    for dirpath, _, files in os.walk(folder):
        out += [os.path.join(dirpath, f) for f in files if ".part" in f]
    return out


def section_planted(a, b, ea, src):
    print("== planted part files", flush=True)
    # Names of the part-file scheme are refused as a whole send.
    plant = os.path.join(src, "plant")
    os.makedirs(plant, exist_ok=True)
    with open(os.path.join(plant, ".big.bin.part"), "wb") as f:
        f.write(b"EVIL" * 1024)
    with open(os.path.join(plant, ".big.bin.part.meta.json"), "wb") as f:
        f.write(b'{"name":"big.bin","relativePath":"big.bin","size:":0}')
    sid = send_local(a, b, [os.path.join(plant, ".big.bin.part"), os.path.join(plant, ".big.bin.part.meta.json")])
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_failed" and "unsafe relative path" in e.get("message", ""),
          "a send of part-file names is refused: %r" % e)
    check(not os.path.exists(os.path.join(b.downloads, ".big.bin.part")), "no planted part file on the receiver")
    check(b.downloads not in json.dumps(e), "the refusal names no absolute path of the receiver")

    # A part file and sidecar of the same file, left by another device (the
    # sidecar names another address): never continued.
    big = os.path.join(src, "big.bin")
    make_file(big, 12 * MiB, "big")
    want = nsapi.file_digest(big)
    os.makedirs(b.downloads, exist_ok=True)
    with open(os.path.join(b.downloads, ".big.bin.part"), "wb") as f:
        f.write(b"EVIL" * (MiB // 4))
    side = {"name": "big.bin", "relativePath": "big.bin", "size": 12 * MiB, "peerIp": "10.231.0.99",
            "peerDeviceId": "planter", "updatedAt": "2026-01-01T00:00:00Z"}
    with open(os.path.join(b.downloads, ".big.bin.part.meta.json"), "w") as f:
        json.dump(side, f)
    sid = send_local(a, b, [big])
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_completed", "the real send completes: %r" % e)
    got = [p for p in os.listdir(b.downloads) if p.startswith("big") and p.endswith(".bin")]
    check(len(got) == 1, "one received big file: %r" % got)
    for p in got:
        path = os.path.join(b.downloads, p)
        check(nsapi.file_digest(path) == want, "the received %s is the sender's file, byte for byte" % p)
        with open(path, "rb") as f:
            check(f.read(4) != b"EVIL", "no foreign bytes at the start of %s" % p)
    for p in [os.path.join(b.downloads, ".big.bin.part"), os.path.join(b.downloads, ".big.bin.part.meta.json")]:
        if os.path.exists(p):
            os.unlink(p)
    for p in got:
        os.unlink(os.path.join(b.downloads, p))


def section_resume(a, b, ea, src, restart):
    print("== kill -9 of the receiver, then a resume", flush=True)
    data = os.path.join(src, "resume.bin")
    make_file(data, 192 * MiB, "resume")
    want = nsapi.file_digest(data)
    sid = send_local(a, b, [data])
    # Pause once some bytes are on the receiver's disk.
    part = os.path.join(b.downloads, ".resume.bin.part")
    deadline = time.time() + 30
    while time.time() < deadline and (not os.path.exists(part) or os.path.getsize(part) < 8 * MiB):
        time.sleep(0.01)
    status, r = a.post("/tasks/state", {"sessionId": sid, "state": "paused"})
    check(status == 200, "pause accepted: %r" % r)
    time.sleep(0.5)
    have = os.path.getsize(part) if os.path.exists(part) else 0
    check(0 < have < 192 * MiB, "a part file holds some of the file (%d bytes)" % have)
    b.proc.send_signal(signal.SIGKILL)
    b.proc.wait()
    a.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
    ea.wait_for(ended(sid, "send"), 60)
    b = restart(b)
    eb = Events(b)
    try:
        sid = send_local(a, b, [data])
        e = ea.wait_for(ended(sid, "send"), 90)
        check(e is not None and e["type"] == "session_completed", "the second send completes: %r" % e)
        started = eb.wait_for(lambda ev: ev["type"] == "file_started" and ev.get("filePath") == "resume.bin", 60)
        check(started is not None and started.get("sentBytes", 0) > 0,
              "the second send continues from the part file: %r" % started)
        got = os.path.join(b.downloads, "resume.bin")
        check(os.path.exists(got) and nsapi.file_digest(got) == want, "the resumed file is byte-identical")
        check(leftovers(b.downloads) == [], "no part file left: %r" % leftovers(b.downloads))
        os.unlink(got)
    finally:
        eb.close()
    return b


def section_disk_full(a, b, ea, src):
    print("== a full disk, then a file that fits", flush=True)
    for name, size in (("huge.bin", 40 * MiB), ("small.bin", 3 * MiB)):
        make_file(os.path.join(src, name), size, name)
    sid = send_local(a, b, [os.path.join(src, "huge.bin")])
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_failed", "the file that does not fit fails: %r" % e)
    nsapi.wait_until(lambda: leftovers(b.downloads) == [], 30)
    check(leftovers(b.downloads) == [], "no part file or sidecar after the full disk: %r" % leftovers(b.downloads))
    check(b.downloads not in json.dumps(e), "the failure names no absolute path of the receiver")
    sid = send_local(a, b, [os.path.join(src, "small.bin")])
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_completed", "a file that fits arrives after: %r" % e)
    got = os.path.join(b.downloads, "small.bin")
    check(os.path.exists(got) and nsapi.file_digest(got) == nsapi.file_digest(os.path.join(src, "small.bin")),
          "the file that fits is byte-identical")


def run(binary, script):
    env = {"DROVEL_CONFLICT_STRATEGY": "rename"}
    with nsapi.Testbed(script, "drvrcv", "drovel-recv-", log_lines=30) as bed:
        pair, root, daemons = bed.pair, bed.root, bed.daemons
        a = bed.daemon("a", binary, "Alpha", env)
        b = bed.daemon("b", binary, "Beta", env)
        if not bed.ready():
            return
        ea = bed.events(a)
        src = os.path.join(root, "src")
        os.makedirs(src)

        def restart(old, extra=None):
            old.stop()
            daemons.remove(old)
            new = bed.daemon("b", binary, "Beta", dict(env, **(extra or {})))
            check(new.wait_ready(), "Beta starts again")
            return new

        section_planted(a, b, ea, src)
        b = section_resume(a, b, ea, src, restart)
        # The download folder on a small tmpfs (the daemon is stopped while
        # it is mounted).
        b.stop()
        daemons.remove(b)
        os.makedirs(b.downloads, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", b.downloads], check=True, timeout=60)
        bed.after.append(lambda m=b.downloads: subprocess.run(["umount", "-l", m], timeout=60))
        b = bed.daemon("b", binary, "Beta", env)
        check(b.wait_ready(), "Beta starts on the small folder")
        section_disk_full(a, b, ea, src)
        bed.check_alive()


if __name__ == "__main__":
    nsapi.main(run)
