#!/usr/bin/env python3
"""Two real drovel-daemon processes, one in each namespace of a pair made by
scripts/netns-pair, driven through their local APIs and followed through
their /events streams:

- both started in the same second list each other in /devices;
- /resolve-code across the namespaces (and the own code refused);
- receive confirmation on the receiver (DROVEL_RECEIVE_CONFIRM=1): decline
  (the sender fails with "send request rejected: declined by user"), accept
  with "trustDevice", then a send accepted without asking;
- a folder of mixed sizes with an empty file and names with blanks and
  non-ASCII letters through /tasks/send-local, both streams followed to
  "session_completed", the received tree byte-identical;
- /send-text ("text_received" on the receiver's stream);
- pause, resume and cancel of a running send with /tasks/state;
- the sweep at start of upload folders older than a day;
- a 4 GiB-class upload (sparse file) through /tasks/send with the daemon's
  peak resident memory bounded; the upload is staged, its send is started
  and then cancelled so that the run stays short (streaming 4 GiB through
  the receiver as well would add half a minute or more and test nothing the
  folder and pause cases do not), and the staging folder is checked to be
  private while the send runs and removed once the session has ended.

Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, folders) is removed on every way out.

Usage: two_daemons.py DAEMON NETNS_PAIR
"""
import json
import os
import random
import stat
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import check, ended, progress_bytes, send_local, stored_state, write_file  # noqa: E402

GiB = 1 << 30


def wait_pending(b, sid, limit=60.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        status, items = b.get("/receive/pending")
        for it in items if status == 200 else []:
            if it.get("sessionId") == sid:
                return it
        time.sleep(0.05)
    return None


def section_listed(a, b, self_a, self_b):
    print("== two daemons started in the same second list each other", flush=True)

    def lists(x, other_id):
        status, body = x.get("/devices")
        return status == 200 and isinstance(body, list) and any(d.get("deviceId") == other_id for d in body)

    # The bound is generous for a loaded machine; bench/e2e measures the
    # time it takes.
    for x, y, self_y in ((a, b, self_b), (b, a, self_a)):
        check(nsapi.wait_until(lambda: lists(x, self_y["DeviceID"]), 30.0),
              "%s lists %s in /devices" % (x.name, y.name))


def section_resolve(a, b, self_a, self_b):
    print("== /resolve-code across the namespaces", flush=True)
    for x, y, self_y in ((a, b, self_b), (b, a, self_a)):
        status, r = x.get("/resolve-code?code=" + urllib.parse.quote(" %s " % self_y["ConnectCode"]), timeout=60)
        want = "%s:%d" % (y.ip, self_y["Port"])
        check(status == 200 and r.get("ok") is True and want in r.get("candidates", []),
              "%s resolves %s's code to %s: %r" % (x.name, y.name, want, r))
    status, r = a.get("/resolve-code?code=" + self_a["ConnectCode"], timeout=60)
    check(status == 400 and "cannot connect to self" in r.get("error", ""), "own code refused: %r" % r)
    status, r = a.get("/resolve-code?code=%20%20")
    check(status == 400 and r == {"error": "code is required"}, "blank code: %r" % r)


def section_confirm(a, b, ea, eb, self_a, src):
    print("== receive confirmation: decline, accept with trust, trusted send", flush=True)
    status, cfg = b.get("/config")
    check(cfg.get("receiveConfirm") is True, "receiver starts with confirmation on")

    # Decline.
    write_file(os.path.join(src, "declined.txt"), b"no thanks")
    sid = send_local(a, b, [os.path.join(src, "declined.txt")])
    item = wait_pending(b, sid)
    check(item is not None, "request listed by /receive/pending")
    if item:
        check(list(item.keys()) == ["entryCount", "fileCount", "files", "remoteDeviceId", "remoteDeviceName",
                                    "remotePlatform", "sessionId", "totalBytes"]
              and item["entryCount"] == 1 and item["fileCount"] == 1 and item["totalBytes"] == 9
              and item["remoteDeviceId"] == self_a["DeviceID"] and item["remoteDeviceName"] == "Alpha"
              and [f.get("fileName") or f.get("name") for f in item["files"]] == ["declined.txt"],
              "pending request names the sender and its file: %r" % item)
    check(ea.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_awaiting_confirm", 60)
          is not None, "sender told that the receiver is asking its user")
    snap = None
    deadline = time.time() + 60
    while snap is None and time.time() < deadline:
        with eb.cond:
            for s in eb.snapshots:
                if any(p.get("sessionId") == sid for p in (s.get("pending") or [])):
                    snap = s
        time.sleep(0.1)
    check(snap is not None, "receiver's snapshot lists the pending request")
    status, r = b.post("/receive/decline", {"sessionId": sid})
    check(status == 200 and r == {"ok": True}, "decline answered ok")
    deadline, cleared = time.time() + 60, False
    while not cleared and time.time() < deadline:
        with eb.cond:
            later = eb.snapshots[eb.snapshots.index(snap) + 1:] if snap in eb.snapshots else []
        cleared = any(s.get("pending") is None for s in later)
        time.sleep(0.1)
    check(cleared, "a later snapshot has \"pending\" null again")
    e = ea.wait_for(ended(sid, "send"), 60)
    check(e is not None and e["type"] == "session_failed"
          and e.get("message") == "send request rejected: declined by user",
          "sender fails with the decline reason: %r" % e)
    status, r = b.post("/receive/decline", {"sessionId": sid})
    check(status == 404 and r == {"error": "no pending request"}, "second answer: 404 no pending request")
    check(b.get("/receive/pending") == (200, []), "nothing pending after the decline")
    check(not os.path.exists(os.path.join(b.downloads, "declined.txt")), "declined file not written")

    # Accept and trust.
    write_file(os.path.join(src, "accepted.txt"), b"yes please")
    sid = send_local(a, b, [os.path.join(src, "accepted.txt")])
    check(wait_pending(b, sid) is not None, "second request pending")
    status, r = b.post("/receive/accept", {"sessionId": sid, "trustDevice": True})
    check(status == 200 and r == {"ok": True}, "accept with trust answered ok")
    ea_end, eb_end = ea.wait_for(ended(sid, "send"), 60), eb.wait_for(ended(sid, "receive"), 60)
    check(ea_end is not None and ea_end["type"] == "session_completed", "accepted send completes (sender)")
    check(eb_end is not None and eb_end["type"] == "session_completed", "accepted send completes (receiver)")
    with open(os.path.join(b.downloads, "accepted.txt"), "rb") as f:
        check(f.read() == b"yes please", "accepted file received")
    status, r = b.get("/config/trusted-receive")
    check(status == 200 and r == {"count": 1, "devices": {self_a["DeviceID"]: "Alpha"}},
          "sender on the trusted receive list: %r" % r)
    with open(os.path.join(b.app, "trusted_receive_devices.json")) as f:
        check(json.load(f) == {"devices": {self_a["DeviceID"]: "Alpha"}}, "trusted list saved")
    status, devs = b.get("/devices")
    check(any(d.get("deviceId") == self_a["DeviceID"] and d.get("trusted") is True for d in devs),
          "sender marked trusted in the receiver's registry")

    # A later send from the trusted sender goes through without a question.
    write_file(os.path.join(src, "auto.txt"), b"trusted now")
    sid = send_local(a, b, [os.path.join(src, "auto.txt")])
    ea_end, eb_end = ea.wait_for(ended(sid, "send"), 60), eb.wait_for(ended(sid, "receive"), 60)
    check(ea_end is not None and ea_end["type"] == "session_completed"
          and eb_end is not None and eb_end["type"] == "session_completed",
          "trusted sender's next send completes unanswered")
    check(not ea.session(sid, ("session_awaiting_confirm",)), "trusted send never waited for confirmation")
    with open(os.path.join(b.downloads, "auto.txt"), "rb") as f:
        check(f.read() == b"trusted now", "trusted send received")


def section_folder(a, b, ea, eb, src):
    print("== a folder through /tasks/send-local", flush=True)
    rnd = random.Random(8)
    name = "Mixed Tree ünï 文件夹"
    top = os.path.join(src, name)
    files = {
        "empty file": b"",
        "one byte.txt": b"x",
        "a b c.dat": rnd.randbytes(4095),
        "sub dir/naïve résumé.bin": rnd.randbytes((1 << 20) + 7),
        "sub dir/深 层/数据 文件.bin": rnd.randbytes(3 << 20),
        "sub dir/深 层/zero.bin": b"",
        "big one.bin": rnd.randbytes(9 << 20),
    }
    for rel, data in files.items():
        write_file(os.path.join(top, rel), data)
    sid = send_local(a, b, [top])
    ea_end, eb_end = ea.wait_for(ended(sid, "send"), 120), eb.wait_for(ended(sid, "receive"), 120)
    check(ea_end is not None and ea_end["type"] == "session_completed"
          and ea_end.get("totalBytes") == sum(len(d) for d in files.values()),
          "folder send completes on the sender: %r" % ea_end)
    check(eb_end is not None and eb_end["type"] == "session_completed", "folder send completes on the receiver")
    received = os.path.join(b.downloads, name)
    want, got = nsapi.tree_digest(top), nsapi.tree_digest(received) if os.path.isdir(received) else {}
    check(want == got, "received tree byte-identical (%d entries)" % len(want))
    if want != got:
        print("  missing:", sorted(set(want) - set(got)), "extra:", sorted(set(got) - set(want)))
    done = [e.get("filePath") for e in eb.session(sid, ("file_completed",))]
    check(sorted(done) == sorted(name + "/" + r for r in files), "one file_completed per file on the receiver")
    status, sessions = a.get("/sessions")
    mine = [s for s in sessions if s.get("sessionId") == sid]
    check(len(mine) == 1 and mine[0].get("state") == "completed", "sender's session stored as completed")


def section_text(a, b, eb):
    print("== /send-text", flush=True)
    text = "héllo <b>&\"' 你好\nsecond line\t"
    status, r = a.post("/send-text", {"target": b.ip, "text": text}, timeout=60)
    check(status == 200 and r == {"ok": True, "target": b.ip}, "send-text answered: %r" % r)
    e = eb.wait_for(lambda e: e["type"] == "text_received" and e.get("message") == text, 60)
    check(e is not None and e.get("direction") == "receive", "text_received on the receiver's stream: %r" % e)
    status, r = a.post("/send-text", {"target": b.ip, "text": "x" * (1048576 + 1)})
    check(status == 400 and r == {"error": "text exceeds maximum size"}, "oversized text refused")


def section_pause(a, b, ea, eb, src):
    print("== pause, resume and cancel with /tasks/state", flush=True)
    size = 2 * GiB
    path = os.path.join(src, "paused.bin")
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: reading it costs no disk
    sid = send_local(a, b, [path])
    first = ea.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_progress"
                        and e.get("sentBytes", 0) > 0, 60)
    check(first is not None, "big send under way")
    status, r = a.post("/tasks/state", {"sessionId": sid, "state": "paused"})
    check(status == 200 and r == {"ok": True}, "pause answered ok")
    at_pause = nsapi.settle(lambda: progress_bytes(ea, sid))  # bytes in flight land
    time.sleep(1.5)
    stalled = progress_bytes(ea, sid)
    check(at_pause == stalled and stalled < size, "no progress while paused (%d then %d)" % (at_pause, stalled))
    check(stored_state(a, sid) == "paused", "session recorded as paused")
    check(ea.wait_for(ended(sid), 0.01) is None, "paused session neither completed nor failed")

    status, r = a.post("/tasks/state", {"sessionId": sid, "state": "transferring"})
    check(status == 200 and r == {"ok": True}, "resume answered ok")
    moved = ea.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_progress"
                        and e.get("sentBytes", 0) > stalled, 60)
    check(moved is not None, "progress goes on after resume")

    status, r = a.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
    check(status == 200 and r == {"ok": True}, "cancel answered ok")
    ea_end, eb_end = ea.wait_for(ended(sid, "send"), 60), eb.wait_for(ended(sid, "receive"), 60)
    check(ea_end is None or ea_end["type"] == "session_failed", "cancelled send does not complete: %r" % ea_end)
    check(eb_end is not None and eb_end["type"] == "session_failed",
          "receiver sees the session end unfinished: %r" % eb_end)
    nsapi.wait_until(lambda: stored_state(a, sid) == "cancelled", 30)
    check(stored_state(a, sid) == "cancelled", "session recorded as cancelled (%r)" % stored_state(a, sid))
    final = os.path.join(b.downloads, "paused.bin")
    check(not os.path.exists(final) or os.path.getsize(final) < size, "no complete file on the receiver")

    status, r = a.post("/tasks/state", {"sessionId": "no-such-session", "state": "paused"})
    check(status == 500 and r.get("error"), "unknown session: 500 %r" % r)
    status, r = a.post("/tasks/state", {"sessionId": sid})
    check(status == 400 and r == {"error": "sessionId and state are required"}, "missing state: 400")
    status, _ = a.request("GET", "/tasks/state")
    check(status == 405, "GET /tasks/state: 405")
    os.unlink(path)


def section_upload(a, b, ea, src):
    print("== 4 GiB-class upload through /tasks/send", flush=True)
    size = 4 * GiB + 4096
    path = os.path.join(src, "huge upload.bin")
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - 5)
        f.write(b"tail!")
    boundary = "----drovel-e2e-%d" % os.getpid()
    head = ("--%s\r\nContent-Disposition: form-data; name=\"target\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge upload.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, b.ip, boundary)).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    # /healthz keeps answering while the upload holds a connection thread.
    probe_stop, probe_times = threading.Event(), []

    def probe():
        while not probe_stop.wait(0.25):
            t = time.time()
            try:
                ok = a.request("GET", "/healthz", timeout=10)[0] == 200
            except OSError:
                ok = False
            probe_times.append(time.time() - t if ok else 99.0)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    t0 = time.time()
    conn = nsapi.NsHTTPConnection(a.ns, a.port, 120)
    try:
        conn.putrequest("POST", "/tasks/send")
        for k, v in a.auth_headers().items():
            conn.putheader(k, v)
        conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
        conn.putheader("Content-Length", str(len(head) + size + len(tail)))
        conn.endheaders()
        conn.send(head)
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(4 << 20), b""):
                conn.send(block)
        conn.send(tail)
        t_sent = time.time()
        resp = conn.getresponse()
        status, r = resp.status, json.loads(resp.read())
    finally:
        conn.close()
        probe_stop.set()
        prober.join()
    # Held back for the upload, a probe would wait for most of it.
    check(probe_times and max(probe_times) < 4.0,
          "/healthz answered during the upload (%d probes, slowest %.2fs)"
          % (len(probe_times), max(probe_times or [0])))
    took, staging = t_sent - t0, time.time() - t_sent
    check(status == 200 and r.get("ok") is True and r.get("count") == 1 and r.get("target") == b.ip
          and r.get("sessionId"), "upload accepted (body sent in %.1fs, answered %.1fs later): %r"
          % (took, staging, r))
    sid = r.get("sessionId", "")
    staged = [d for d in os.listdir(a.tmp) if d.startswith("drovel-upload-")]
    check(len(staged) == 1, "one staging folder in the daemon's temporary folder: %r" % os.listdir(a.tmp))
    if staged:
        sdir = os.path.join(a.tmp, staged[0])
        check(stat.S_IMODE(os.stat(sdir).st_mode) == 0o700, "staging folder is private (0700)")
        copy = os.path.join(sdir, "huge upload.bin")
        ok = os.path.isfile(copy) and os.path.getsize(copy) == size
        if ok:
            with open(copy, "rb") as f:
                f.seek(size - 5)
                ok = f.read() == b"tail!"
        check(ok, "staged copy whole (size and last bytes)")
    hwm = a.vm_hwm_kib()
    check(hwm is not None and hwm < 256 * 1024, "daemon's peak resident memory %s KiB < 256 MiB" % hwm)

    status, r = a.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
    check(status == 200, "upload's send cancelled")
    ea.wait_for(ended(sid, "send"), 60)
    deadline = time.time() + 60
    while time.time() < deadline and os.listdir(a.tmp):
        time.sleep(0.2)
    check(os.listdir(a.tmp) == [], "staging and form folders removed after the session ended: %r"
          % os.listdir(a.tmp))
    hwm = a.vm_hwm_kib()
    check(hwm is not None and hwm < 256 * 1024, "peak resident memory after the send %s KiB" % hwm)
    os.unlink(path)


def plant_upload_leftovers(tmp):
    """Folders an earlier run might have left in the daemon's temporary
    folder: name -> whether the start-up sweep must remove it."""
    want = {"drovel-upload-old123": True, "drovel-form-old456": True,
            "drovel-upload-new789": False, "someone-elses-old": False}
    old = time.time() - 2 * 86400
    for name, stale in want.items():
        write_file(os.path.join(tmp, name, "sub", "part.bin"), b"left over")
        if stale or name.startswith("someone"):
            os.utime(os.path.join(tmp, name), (old, old))
    return want


def check_upload_sweep(tmp, leftovers):
    print("== start-up sweep of stale upload folders", flush=True)
    for name, stale in leftovers.items():
        present = os.path.isdir(os.path.join(tmp, name))
        check(present != stale, "%s %s at start" % (name, "removed" if stale else "kept"))
        nsapi.rmtree(os.path.join(tmp, name))


def run(binary, script):
    with nsapi.Testbed(script, "drve2e", "drovel-e2e-") as bed:
        root = bed.root
        leftovers = plant_upload_leftovers(os.path.join(root, "Alpha", "tmp"))
        a = bed.daemon("a", binary, "Alpha")
        b = bed.daemon("b", binary, "Beta", {"DROVEL_RECEIVE_CONFIRM": "1"})
        if not bed.ready():
            return
        check_upload_sweep(a.tmp, leftovers)
        ea, eb = bed.events(a), bed.events(b)
        _, self_a = a.get("/self")
        _, self_b = b.get("/self")
        src = os.path.join(root, "src")
        os.makedirs(src)
        sections = [
            lambda: section_listed(a, b, self_a, self_b),
            lambda: section_resolve(a, b, self_a, self_b),
            lambda: section_confirm(a, b, ea, eb, self_a, src),
            lambda: section_folder(a, b, ea, eb, src),
            lambda: section_text(a, b, eb),
            lambda: section_pause(a, b, ea, eb, src),
            lambda: section_upload(a, b, ea, src),
        ]
        nsapi.run_sections(sections)
        bed.check_alive()
        for d in bed.daemons:
            hwm = d.vm_hwm_kib()
            check(hwm is not None and hwm < 256 * 1024, "%s's peak resident memory %s KiB" % (d.name, hwm))


if __name__ == "__main__":
    nsapi.main(run)
