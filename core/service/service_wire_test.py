#!/usr/bin/env python3
"""Hostile manifests through the core service's real transfer listener.

A fake sender (plain sockets, standard library only) speaks the wire
protocol to service_harness (argv[1]): traversal, absolute, drive-letter and
backslash paths, ".." alone, link entries pointing outside or named like a
later file's part file or sidecar, setuid modes and bad offsets. After
every case nothing outside the download folder has changed (a checksum of a
sentinel tree), and every refusal carries its error text. Every wait is
bounded.
"""
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HARNESS = None
WAIT = 60.0


def envelope(typ, payload, rid=""):
    return (json.dumps({"type": typ, "requestId": rid, "protocolVersion": "1.0",
                        "timestamp": int(time.time() * 1000), "payload": payload}) + "\n").encode()


def tree_digest(root):
    """Type, mode, content or link target of everything below root."""
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            h.update(("%s %o\n" % (os.path.relpath(p, root), st.st_mode)).encode())
            if stat.S_ISLNK(st.st_mode):
                h.update(os.readlink(p).encode())
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


class Harness:
    def __init__(self, root):
        self.dl = os.path.join(root, "dl")
        env = dict(os.environ, DROVEL_APP_DATA_DIR=os.path.join(root, "data"), DROVEL_TLS_ENABLE="0",
                   DROVEL_IO_IDLE_TIMEOUT_SEC="2")
        self.proc = subprocess.Popen([HARNESS, self.dl], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("EVENT "):
                with self.cv:
                    self.events.append(json.loads(line[6:]))
                    self.cv.notify_all()

    def session_end(self, sid):
        end = time.time() + WAIT
        with self.cv:
            while True:
                for e in self.events:
                    if e.get("sessionId") == sid and e["type"] in ("session_completed", "session_failed"):
                        return e
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("session %s did not end" % sid)
                self.cv.wait(left)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sender:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""
        self.sock.sendall(envelope("hello", {"deviceId": "py-dev", "deviceName": "Py", "platform": "test",
                                             "features": [], "supportedVersions": ["1.0"]}, "r1"))
        assert self.read()["payload"]["accepted"]
        self.sock.sendall(envelope("version_negotiate", {"supportedVersions": ["1.0"]}, "r2"))
        assert self.read()["payload"]["compatible"]

    def read(self):
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def request(self, sid, files):
        self.sock.sendall(envelope("send_request", {"sessionId": sid, "files": files}, sid))
        while True:
            m = self.read()
            if m is None or m["type"] != "send_request_pending":
                return m

    def chunk(self, fid, offset, data):
        self.sock.sendall(envelope("file_chunk", {"fileId": fid, "offset": offset, "size": len(data)}) + data)

    def finish(self):
        try:
            self.sock.sendall(envelope("transfer_complete", {}))
            return self.read()
        except OSError:
            return None
        finally:
            self.sock.close()


def f(fid, rel, data=b"hello", **kw):
    d = {"fileId": fid, "name": rel.replace("\\", "/").split("/")[-1], "relativePath": rel,
         "size": len(data), "kind": "file"}
    d.update(kw)
    return d


def link(fid, rel, target):
    return {"fileId": fid, "name": rel.split("/")[-1], "relativePath": rel, "size": 0, "kind": "symlink",
            "linkTarget": target}


class HostileManifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="drovel-wire-")
        cls.outside = os.path.join(cls.root, "outside")
        os.makedirs(os.path.join(cls.outside, "dir"))
        for rel, data in (("victim", b"sentinel"), ("dir/f", b"sentinel 2"),
                          ("victim.part.meta.json", b'{"name":"x","size":3}')):
            with open(os.path.join(cls.outside, rel), "wb") as fh:
                fh.write(data)
        cls.before = tree_digest(cls.outside)
        cls.h = Harness(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def tearDown(self):
        self.assertEqual(tree_digest(self.outside), self.before, "the sentinel tree changed")

    def run_case(self, sid, files, chunks):
        """Returns ("refused", reason) or ("completed"|"failed", message)."""
        s = Sender(self.h.port)
        resp = s.request(sid, files)
        self.assertIsNotNone(resp)
        self.assertEqual(resp["type"], "send_response")
        if not resp["payload"]["accepted"]:
            s.sock.close()
            return "refused", resp["payload"]["reason"]
        for fid, off, data in chunks:
            try:
                s.chunk(fid, off, data)
            except OSError:
                break
        s.finish()
        end = self.h.session_end(sid)
        return end["type"].split("_")[1], end.get("message", "")

    def test_paths_are_kept_inside(self):
        out_abs = os.path.join(self.outside, "abs.txt")
        # (case, relative path, where it lands below the download folder)
        cases = [
            ("parent steps", "../esc.txt", "esc.txt"),
            ("deeper parent steps", "a/../../../esc2.txt", "esc2.txt"),
            ("absolute", out_abs, out_abs.lstrip("/")),
            ("drive letter", "C:\\evil\\d.txt", "C:/evil/d.txt"),
            ("backslash traversal", "..\\..\\bs.txt", "bs.txt"),
        ]
        for i, (name, rel, lands) in enumerate(cases):
            with self.subTest(name):
                outcome = self.run_case("p%d" % i, [f(1, rel)], [(1, 0, b"hello")])
                self.assertEqual(outcome[0], "completed", outcome)
                with open(os.path.join(self.h.dl, lands), "rb") as fh:
                    self.assertEqual(fh.read(), b"hello")

    def test_refusals_carry_their_text(self):
        victim = os.path.join(self.outside, "victim")
        cases = [
            ("dot-dot alone", [f(1, "..")], "unsafe relative path: .."),
            ("link outside, then a file under it",
             [link(1, "lnk", self.outside), f(2, "lnk/f.txt")], "unsafe relative path: lnk/f.txt"),
            ("negative offset", [f(1, "neg.txt", offset=-5)], "invalid file entry: neg.txt"),
            ("offset beyond size", [f(1, "big.txt", offset=10)], "invalid file entry: big.txt"),
        ]
        for i, (name, files, text) in enumerate(cases):
            with self.subTest(name):
                kind, reason = self.run_case("r%d" % i, files, [(files[-1]["fileId"], 0, b"hello")])
                self.assertEqual((kind, reason), ("refused", text))
        with open(victim, "rb") as fh:
            self.assertEqual(fh.read(), b"sentinel")

    def test_links_named_like_part_files_are_not_followed(self):
        cases = [
            ("part file", ".p.txt.part", os.path.join(self.outside, "victim"), "p.txt"),
            ("sidecar", ".q.txt.part.meta.json", os.path.join(self.outside, "victim.part.meta.json"), "q.txt"),
        ]
        for i, (name, lname, target, fname) in enumerate(cases):
            with self.subTest(name):
                kind, msg = self.run_case("l%d" % i, [link(1, lname, target), f(2, fname, b"EVIL!")],
                                          [(2, 0, b"EVIL!")])
                # A name of the part-file scheme is refused as a whole send:
                # nothing is made at it and nothing is written through it
                # (tearDown compares the sentinel tree).
                self.assertEqual((kind, msg), ("refused", "unsafe relative path: " + lname))
                self.assertFalse(os.path.lexists(os.path.join(self.h.dl, lname)))
                self.assertFalse(os.path.lexists(os.path.join(self.h.dl, fname)))

    def test_setuid_bits_are_dropped(self):
        kind, msg = self.run_case("m1", [f(1, "m.sh", b"#!/bin/sh\n", mode=0o6755)], [(1, 0, b"#!/bin/sh\n")])
        self.assertEqual(kind, "completed", msg)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.h.dl, "m.sh")).st_mode), 0o755)

    def test_offset_beyond_part_file(self):
        kind, msg = self.run_case("o1", [f(1, "off.txt", b"0123456789", offset=5)], [(1, 5, b"56789")])
        self.assertEqual(kind, "failed")
        self.assertIn("invalid offset 5 for off.txt", msg)
        self.assertFalse(os.path.exists(os.path.join(self.h.dl, "off.txt")))


if __name__ == "__main__":
    HARNESS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
