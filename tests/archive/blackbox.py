#!/usr/bin/env python3
"""Black-box tests of the archive routes of drovel-daemon.

Listing, background extraction jobs (running, done, cancelled,
password_required, error), single-entry extraction and the
"extract_progress" events on /events, all through the local API of a real
daemon. The daemon broadcasts as soon as it starts, so it runs only inside a
network namespace made here (needs root; exit 77 = skipped otherwise); the
script re-runs itself inside it and talks to 127.0.0.1 there.

Archives are made at test time by real tools: python3 zipfile and tarfile,
zip -P and 7zz (-p, -mhe=on, -mem=AES256).

Forgetting an ended job after 60 s is not tested here: the daemon offers no
way to shorten that time, so the unit tests of core/extract cover it with a
short forget time.

Usage: blackbox.py DAEMON
"""
import http.client
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile

sys.dont_write_bytecode = True  # no cache files beside the shared helper
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemonhost"))
import blackbox as host  # noqa: E402  (Daemon, request, check, FAILURES)

check = host.check
DT = (2020, 1, 2, 3, 4, 6)
MS = 1577934246000  # DT as UTC, in Unix milliseconds


# The daemon's API secret, read once it is up.
TOKEN = None


def post(port, path, obj, timeout=30):
    body = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
    status, _, data = host.request(port, "POST", path, body=body,
                                   headers={"Content-Type": "application/json"}, timeout=timeout, token=TOKEN)
    return status, data


def make_fixtures(src, dl):
    """Archives inside the download folder `dl`; `src` holds the loose files."""
    os.makedirs(src, exist_ok=True)
    os.makedirs(dl, exist_ok=True)
    files = {"p.txt": b"plain", "e1.txt": b"secret one", "e2.txt": b"secret two" * 100, "sub/s.txt": b"7z sub"}
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
        os.utime(os.path.join(src, name), (MS // 1000, MS // 1000))

    def tool(*args):
        subprocess.run(args, cwd=src, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, TZ="UTC"))

    with zipfile.ZipFile(os.path.join(dl, "plain.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("a.txt", DT), b"hello")
        z.writestr(zipfile.ZipInfo("dir/", DT), b"")
        z.writestr(zipfile.ZipInfo("dir/b.txt", DT), b"world!")
    with zipfile.ZipFile(os.path.join(dl, "empty.zip"), "w"):
        pass
    with zipfile.ZipFile(os.path.join(dl, "gbk.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo("XXXX.txt", DT), b"gbk")
    with open(os.path.join(dl, "gbk.zip"), "rb") as f:
        b = f.read()
    with open(os.path.join(dl, "gbk.zip"), "wb") as f:
        f.write(b.replace(b"XXXX.txt", "中文".encode("gbk") + b".txt"))
    # A deflated member with damaged data: an error, not a password prompt.
    with zipfile.ZipFile(os.path.join(dl, "corrupt.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("c.txt", DT), b"abcdefgh" * 500)
    b = bytearray(open(os.path.join(dl, "corrupt.zip"), "rb").read())
    b[60] ^= 0xFF
    b[70] ^= 0xFF
    open(os.path.join(dl, "corrupt.zip"), "wb").write(bytes(b))
    # Many small members: the job runs long enough to be seen and cancelled.
    with zipfile.ZipFile(os.path.join(dl, "many.zip"), "w") as z:
        for i in range(MANY):
            z.writestr(zipfile.ZipInfo("m/%05d.txt" % i, DT), b"x" * 16)
    with tarfile.open(os.path.join(dl, "Photos.TAR.GZ"), "w:gz") as t:
        ti = tarfile.TarInfo("d")
        ti.type = tarfile.DIRTYPE
        ti.mtime = MS // 1000
        t.addfile(ti)
        ti = tarfile.TarInfo("d/f.txt")
        ti.size = 4
        ti.mtime = MS // 1000
        t.addfile(ti, io.BytesIO(b"tar!"))
    tool("zip", "-q", "-X", os.path.join(dl, "mixed.zip"), "p.txt")
    tool("zip", "-q", "-X", "-P", "secret", os.path.join(dl, "mixed.zip"), "e1.txt", "e2.txt")
    tool("7zz", "a", "-tzip", "-psecret", "-mem=AES256", os.path.join(dl, "aes.zip"), "e1.txt", "e2.txt")
    tool("7zz", "a", "-psecret", "-mhe=on", os.path.join(dl, "head.7z"), "p.txt", "sub")
    tool("7zz", "a", "-psecret", os.path.join(dl, "data.7z"), "p.txt", "sub")
    with open(os.path.join(dl, "fake.zip"), "wb") as f:
        f.write(b"not a zip at all")
    return files


MANY = 30000


class Events:
    """Reads the daemon's /events stream on a thread and keeps the
    "extract_progress" events."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.conn.request("GET", "/events", headers={"Authorization": "Bearer " + TOKEN})
        self.resp = self.conn.getresponse()
        self.progress = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                line = self.resp.readline()
                if not line:
                    return
                if not line.startswith(b"data: "):
                    continue
                msg = json.loads(line[6:])
                if msg.get("type") == "transfer_event" and msg["event"].get("type") == "extract_progress":
                    with self.lock:
                        self.progress.append(msg["event"])
        except Exception:  # the stream ends when close() shuts the socket
            return

    def wait_for(self, pred, limit=30.0):
        deadline = time.time() + limit
        while time.time() < deadline:
            with self.lock:
                got = [e for e in self.progress if pred(e)]
            if got:
                return got
            time.sleep(0.02)
        return []

    def close(self):
        try:
            self.conn.sock.shutdown(2)
        except OSError:
            pass
        self.conn.close()


def status_of(port, job):
    s, data = post(port, "/fs/extract/status", {"jobId": job})
    return s, json.loads(data)


def wait_end(port, job, limit=60.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        s, j = status_of(port, job)
        if s != 200 or j.get("state") != "running":
            return j
        time.sleep(0.02)
    return {"state": "timeout"}


def test_listing(port, dl):
    def lst(path, password=None):
        obj = {"path": path}
        if password is not None:
            obj["password"] = password
        s, data = post(port, "/fs/archive/list", obj)
        return s, data.decode("utf-8")

    cases = [
        ("plain.zip", None, 200,
         '{"entries":[{"name":"a.txt","size":5,"isDir":false,"modifiedAt":%d},'
         '{"name":"dir/","size":0,"isDir":true,"modifiedAt":%d},'
         '{"name":"dir/b.txt","size":6,"isDir":false,"modifiedAt":%d}],'
         '"totalBytes":11,"count":3,"encrypted":false,"needsMember":false}\n' % (MS, MS, MS)),
        ("mixed.zip", None, 200,
         '{"entries":[{"name":"p.txt","size":5,"isDir":false,"modifiedAt":%d},'
         '{"name":"e1.txt","size":10,"isDir":false,"modifiedAt":%d,"encrypted":true},'
         '{"name":"e2.txt","size":1000,"isDir":false,"modifiedAt":%d,"encrypted":true}],'
         '"totalBytes":1015,"count":3,"encrypted":true,"needsMember":false}\n' % (MS, MS, MS)),
        ("empty.zip", None, 200,
         '{"entries":null,"totalBytes":0,"count":0,"encrypted":false,"needsMember":false}\n'),
        ("gbk.zip", None, 200,
         '{"entries":[{"name":"中文.txt","size":3,"isDir":false,"modifiedAt":%d}],'
         '"totalBytes":3,"count":1,"encrypted":false,"needsMember":false}\n' % MS),
        ("Photos.TAR.GZ", None, 200,
         '{"entries":[{"name":"d/","size":0,"isDir":true,"modifiedAt":%d},'
         '{"name":"d/f.txt","size":4,"isDir":false,"modifiedAt":%d}],'
         '"totalBytes":4,"count":2,"encrypted":false,"needsMember":false}\n' % (MS, MS)),
        ("head.7z", None, 200, '{"error":"password_required"}\n'),
        ("head.7z", "", 200, '{"error":"password_required"}\n'),
    ]
    for name, pw, want_status, want in cases:
        s, body = lst(os.path.join(dl, name), pw)
        check(s == want_status and body == want, "list %s pw=%r byte for byte: %d %r" % (name, pw, s, body))

    # 7z with encrypted headers: listed with its password like its plain
    # twin; a wrong one is the reader's error.
    s, body = lst(os.path.join(dl, "head.7z"), "secret")
    j = json.loads(body) if s == 200 else {}
    names = [e["name"] for e in j.get("entries") or []]
    check(s == 200 and sorted(names) == ["p.txt", "sub", "sub/s.txt"] and j["count"] == 3
          and j["encrypted"] is False and j["totalBytes"] == 11, "list head.7z with its password: %r" % body)
    s, body = lst(os.path.join(dl, "head.7z"), "nope")
    check(s == 500 and json.loads(body)["error"].startswith("open 7z: "), "list head.7z wrong password: %d %r" % (s, body))
    s, body = lst(os.path.join(dl, "fake.zip"))
    check(s == 500 and json.loads(body)["error"].startswith("open zip: "), "list fake.zip: %d %r" % (s, body))

    refusals = [
        ({"path": "   "}, 400, '{"error":"path is required"}\n'),
        ({}, 400, '{"error":"path is required"}\n'),
        ({"path": os.path.join(dl, "x.gz")}, 400, '{"error":"unsupported archive format"}\n'),
        ({"path": os.path.join(dl, "..", "plain.zip")}, 400, '{"error":"archive path outside download directory"}\n'),
        ({"path": dl.upper() + "/plain.zip"}, 400, '{"error":"archive path outside download directory"}\n'),
        ({"path": dl + "x/plain.zip"}, 400, '{"error":"archive path outside download directory"}\n'),
        ({"path": 5}, 400, '{"error":"bad request"}\n'),
        ('[1]', 400, '{"error":"bad request"}\n'),
    ]
    for obj, want_status, want in refusals:
        s, data = post(port, "/fs/archive/list", obj)
        check(s == want_status and data.decode() == want, "list refuses %r: %d %r" % (obj, s, data))
    for route in ["/fs/archive/list", "/fs/extract", "/fs/extract/status", "/fs/extract/cancel",
                  "/fs/archive/extract-entry"]:
        s, _, data = host.request(port, "GET", route, token=TOKEN)
        check(s == 405 and data == b'{"error":"method not allowed"}\n', "GET %s answers 405" % route)


def test_jobs(port, dl, files, events):
    # The first job of this daemon: "-1", running at once with no file yet.
    s, data = post(port, "/fs/extract", {"path": os.path.join(dl, "plain.zip")})
    job = json.loads(data).get("jobId", "")
    check(s == 200 and list(json.loads(data).keys()) == ["jobId"] and re.fullmatch(r"ex-\d+-1", job),
          "first job id ends in -1: %r" % data)
    end = wait_end(port, job)
    check(end == {"count": 2, "currentFile": "dir/b.txt", "jobId": job, "outDir": os.path.join(dl, "plain"),
                  "state": "done"}, "plain.zip job done with outDir: %r" % end)
    _, raw = post(port, "/fs/extract/status", {"jobId": "  " + job + " "})
    check(raw.decode() == '{"count":2,"currentFile":"dir/b.txt","jobId":"%s","outDir":"%s","state":"done"}\n'
          % (job, os.path.join(dl, "plain")), "status keys in order, jobId trimmed: %r" % raw)
    check(open(os.path.join(dl, "plain", "dir", "b.txt"), "rb").read() == b"world!"
          and open(os.path.join(dl, "plain", "a.txt"), "rb").read() == b"hello", "plain.zip files on disk")

    # Its progress on /events: one event per file, counted from 1.
    got = events.wait_for(lambda e: e.get("message") == "dir/b.txt")
    check(len(got) == 1 and got[0].get("fileCount") == 2, "extract_progress for dir/b.txt: %r" % got)
    first = events.wait_for(lambda e: e.get("message") == "a.txt")
    check(len(first) == 1 and first[0].get("fileCount") == 1 and first[0].get("direction") == "receive"
          and "sessionId" not in first[0], "extract_progress for a.txt: %r" % first)
    if first:
        check(sorted(first[0].keys()) == ["direction", "fileCount", "message", "occurredAt", "type"],
              "extract_progress keys: %r" % sorted(first[0].keys()))

    # Passwords: zip -P and WinZip AES extract with theirs; without one the
    # job ends "password_required" with count 0.
    outcomes = [
        ("mixed.zip", "secret", "done", 3, {"p.txt", "e1.txt", "e2.txt"}),
        ("aes.zip", "secret", "done", 2, {"e1.txt", "e2.txt"}),
        ("data.7z", "secret", "done", 2, {"p.txt", "sub/s.txt"}),
        ("head.7z", "secret", "done", 2, {"p.txt", "sub/s.txt"}),
    ]
    for name, pw, want_state, want_count, want_files in outcomes:
        out = os.path.join(dl, name.rsplit(".", 1)[0])
        shutil.rmtree(out, ignore_errors=True)
        _, data = post(port, "/fs/extract", {"path": os.path.join(dl, name), "password": pw})
        end = wait_end(port, json.loads(data)["jobId"])
        ok = end.get("state") == want_state and end.get("count") == want_count and end.get("outDir") == out
        for f in want_files:
            ok = ok and open(os.path.join(out, f), "rb").read() == files[f]
        check(ok, "%s with its password: %r" % (name, end))

    for name, pw in [("mixed.zip", ""), ("aes.zip", ""), ("aes.zip", "wrong"), ("head.7z", ""), ("data.7z", "wrong")]:
        _, data = post(port, "/fs/extract", {"path": os.path.join(dl, name), "password": pw})
        job = json.loads(data)["jobId"]
        end = wait_end(port, job)
        check(end == {"count": 0, "currentFile": end.get("currentFile", ""), "jobId": job,
                      "state": "password_required"}, "%s pw=%r: password_required: %r" % (name, pw, end))

    for name, prefix in [("corrupt.zip", ""), ("fake.zip", "open zip: ")]:
        _, data = post(port, "/fs/extract", {"path": os.path.join(dl, name)})
        job = json.loads(data)["jobId"]
        end = wait_end(port, job)
        check(end.get("state") == "error" and end.get("error", "").startswith(prefix) and end.get("error")
              and "outDir" not in end, "%s ends in error: %r" % (name, end))
        # Cancelling an ended job answers ok and changes nothing.
        s, raw = post(port, "/fs/extract/cancel", {"jobId": job})
        check(s == 200 and raw == b'{"ok":true}\n', "cancel of an ended job answers ok")
        check(status_of(port, job)[1] == end, "an ended job stays as it was after cancel")

    for route in ["/fs/extract/status", "/fs/extract/cancel"]:
        s, raw = post(port, route, {"jobId": "ex-1-999"})
        check(s == 404 and raw == b'{"error":"job not found"}\n', "%s of an unknown job: 404" % route)
    s, raw = post(port, "/fs/extract", {"path": " "})
    check(s == 400 and raw == b'{"error":"path is required"}\n', "extract of a blank path: 400")

    # Cancelled: seen running after its first files, then cancelled; the
    # folder it made goes with everything in it.
    out = os.path.join(dl, "many")
    _, data = post(port, "/fs/extract", {"path": os.path.join(dl, "many.zip")})
    job = json.loads(data)["jobId"]
    running = None
    deadline = time.time() + 30
    while time.time() < deadline:
        _, st = status_of(port, job)
        if st.get("state") != "running" or st.get("count", 0) > 0:
            running = st
            break
        time.sleep(0.005)
    check(running is not None and running.get("state") == "running" and running["count"] > 0
          and running["currentFile"].startswith("m/") and "outDir" not in running and "error" not in running,
          "many.zip seen running: %r" % running)
    s, raw = post(port, "/fs/extract/cancel", {"jobId": job})
    check(s == 200 and raw == b'{"ok":true}\n', "cancel of a running job answers ok")
    end = wait_end(port, job)
    check(end.get("state") == "cancelled" and 0 < end.get("count", 0) < MANY and "outDir" not in end,
          "many.zip cancelled: %r" % end)
    check(not os.path.exists(out), "the cancelled job's folder is removed")
    many = events.wait_for(lambda e: e.get("message", "").startswith("m/"))
    check(len(many) > 0, "extract_progress events of the cancelled job seen (%d)" % len(many))


def test_entries(port, dl, files, root):
    def entry(name, dest, password="", path=None, dest_root=None):
        obj = {"path": path or os.path.join(dl, name.split(":")[0]), "entryName": name.split(":", 1)[1],
               "password": password, "destPath": dest, "destRoot": dest_root or root}
        s, data = post(port, "/fs/archive/extract-entry", obj)
        return s, data.decode()

    cases = [
        ("plain.zip:dir/b.txt", root + "/x/b.txt", "", 200, None, b"world!"),
        ("aes.zip:e2.txt", root + "/aes/e2.txt", "secret", 200, None, files["e2.txt"]),
        ("mixed.zip:e1.txt", root + "/m/e1.txt", "secret", 200, None, files["e1.txt"]),
        ("head.7z:sub/s.txt", root + "/7z/s.txt", "secret", 200, None, files["sub/s.txt"]),
        ("Photos.TAR.GZ:d/f.txt", root + "/t/f.txt", "", 200, None, b"tar!"),
        ("plain.zip:DIR/b.txt", root + "/n1", "", 200, '{"error":"entry_not_found"}\n', None),
        ("mixed.zip:e1.txt", root + "/n2", "", 200, '{"error":"password_required"}\n', None),
        ("aes.zip:e1.txt", root + "/n3", "wrong", 200, '{"error":"password_required"}\n', None),
        ("head.7z:p.txt", root + "/n4", "", 200, '{"error":"password_required"}\n', None),
        ("plain.zip:dir/", root + "/n5", "", 500, '{"error":"entry is a directory"}\n', None),
        ("Photos.TAR.GZ:d/", root + "/n6", "", 500, '{"error":"entry is not a regular file"}\n', None),
        ("plain.zip:a.txt", root + "2/a.txt", "", 500, '{"error":"destPath outside destRoot"}\n', None),
        ("corrupt.zip:c.txt", root + "/n7", "", 500, None, None),
    ]
    for name, dest, pw, want_status, want_body, want_data in cases:
        s, body = entry(name, dest, pw)
        if want_data is not None:
            ok = s == 200 and body == json.dumps({"ok": True, "path": dest}, separators=(",", ":")) + "\n"
            ok = ok and open(dest, "rb").read() == want_data
        else:
            ok = s == want_status and (want_body is None or body == want_body) and not os.path.exists(dest)
            if want_body is None:
                ok = ok and json.loads(body)["error"] not in ("", "password_required")
        check(ok, "extract-entry %s pw=%r: %d %r" % (name, pw, s, body))
    s, body = entry("plain.zip: a.txt ", root + "/trim.txt")
    check(s == 200 and open(root + "/trim.txt", "rb").read() == b"hello", "extract-entry trims its values: %r" % body)
    for missing in ["path", "entryName", "destPath", "destRoot"]:
        obj = {"path": os.path.join(dl, "plain.zip"), "entryName": "a.txt", "destPath": root + "/z", "destRoot": root}
        obj[missing] = "  "
        s, data = post(port, "/fs/archive/extract-entry", obj)
        check(s == 400 and data == b'{"error":"path, entryName, destPath, destRoot all required"}\n',
              "extract-entry without %s: 400" % missing)
    s, body = entry("plain.zip:a.txt", root + "/o", path="/etc/x.zip")
    check(s == 400 and body == '{"error":"archive path outside download directory"}\n', "extract-entry outside: 400")


def inner(daemon):
    root = tempfile.mkdtemp(prefix="drovel-archbb-")
    d = None
    try:
        d = host.Daemon(daemon, root, "a", {"TZ": "UTC"})
        dl = os.path.join(d.dir, "downloads")
        files = make_fixtures(os.path.join(root, "src"), dl)
        global TOKEN
        port = d.wait_port()
        check(port is not None, "daemon serves its API (port %r)" % port)
        if port is not None:
            TOKEN = d.token()
        if port is None:
            print(d.log_text())
            return
        events = Events(port)
        try:
            test_listing(port, dl)
            test_jobs(port, dl, files, events)
            test_entries(port, dl, files, os.path.join(root, "view"))
        finally:
            events.close()
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2])
        sys.exit(1 if host.FAILURES else 0)
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: needs root and iproute2 for a network namespace")
        sys.exit(77)
    for tool in ("zip", "7zz"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    sys.exit(host.run_in_namespace("drovel-archbb", os.path.abspath(__file__), os.path.abspath(sys.argv[1]), 300))


if __name__ == "__main__":
    main()
