#!/usr/bin/env python3
"""Black-box tests of file sending and receiving over loopback.

A fake receiver (plain sockets) faces the harness as sender; a fake sender
faces the harness as receiver; two harnesses send trees to each other. The
harness (argv[1]) prints every engine event as an "EVENT" line, so each
side's exact event order is checked. Standard library only; every wait is
bounded.
"""
import hashlib
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer_blackbox_test as bb  # noqa: E402

HARNESS = None
WAIT = 60.0


class Harness(bb.Harness):
    """The harness with its events, and sends that answer asynchronously."""

    def __init__(self, device_id, env=None):
        self.events = []
        self.done = queue.Queue()
        self.cv = threading.Condition()
        e = {"HARNESS_EVENTS": "1", "HARNESS_RESUME": "1", "DROVEL_TLS_ENABLE": "0"}
        e.update(env or {})
        super().__init__(device_id, device_id.capitalize(), env=e)
        self.recv = os.path.join(self.cwd, "recv")

    def _read_stdout(self):
        for line in self.proc.stdout:
            if line.startswith("RESULT "):
                self.results.put(json.loads(line[len("RESULT "):]))
            elif line.startswith("EVENT "):
                with self.cv:
                    self.events.append(json.loads(line[len("EVENT "):]))
                    self.cv.notify_all()
            elif line.startswith("DONE "):
                self.done.put(json.loads(line[len("DONE "):]))
            else:
                self.logs.append(line)
        self.results.put(None)

    def wait_event(self, pred, timeout=WAIT):
        end = time.time() + timeout
        with self.cv:
            while True:
                for ev in self.events:
                    if pred(ev):
                        return ev
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("event not seen; have %s" % [e["type"] for e in self.events])
                self.cv.wait(left)

    def session_events(self, sid, direction, final=("session_completed", "session_failed")):
        self.wait_event(lambda e: e.get("sessionId") == sid and e["type"] in final
                        and e.get("direction") == direction)
        time.sleep(0.05)
        with self.cv:
            return [e for e in self.events if e.get("sessionId") == sid and e.get("direction") == direction]

    def send(self, addr, **kw):
        return self.cmd(cmd="send", addr=addr, **kw)


def lifecycle(evs):
    """The event types without the throttled progress events."""
    return [e["type"] for e in evs if e["type"] not in ("file_progress", "session_progress")]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Conn:
    """One connection of the fake receiver or the fake sender."""

    def __init__(self, sock):
        self.sock = sock
        sock.settimeout(WAIT)
        self.buf = b""

    def send(self, typ, payload, rid=""):
        self.sock.sendall(bb.envelope(typ, payload, rid).encode())

    def raw(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionResetError, socket.timeout, OSError):
            chunk = b""
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read(self):
        while b"\n" not in self.buf:
            if not self._fill():
                return None
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class FakeReceiver:
    """A plain listener that speaks the receiving side by the book, with
    switches for resume offsets, refusals, pending lines, dropped
    connections and cancels. Records every message and the file bytes."""

    def __init__(self, resume=None, refuse=None, pending=0, drop=None, cancel_after=None, slow=0.0):
        self.slow = slow
        self.resume = resume or {}
        self.refuse = refuse
        self.pending = pending
        self.drop = dict(drop or {})  # connection number -> bytes of file data before closing
        self.cancel_after = cancel_after  # entry name: cancel after its last byte
        self.requests = []  # (connection number, send_request payload)
        self.queries = []
        self.headers = []  # (connection number, header payload)
        self.files = {}  # relativePath -> bytes
        self.completed = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.conns = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            self.conns += 1
            threading.Thread(target=self._serve, args=(Conn(s), self.conns), daemon=True).start()

    def _serve(self, c, num):
        hello = c.read()
        c.send("hello_ack", {"accepted": True, "negotiatedVersion": "1.0", "deviceId": "fake",
                             "deviceName": "Fake", "platform": "test"}, hello["requestId"])
        vn = c.read()
        c.send("version_ack", {"compatible": True, "selected": "1.0"}, vn["requestId"])
        budget = self.drop.get(num)
        while True:
            m = c.read()
            if m is None:
                return c.close()
            t = m["type"]
            if t == "resume_query":
                self.queries.append(m["payload"])
                c.send("resume_ack", {"accepted": True, "offset": self.resume.get(m["payload"]["name"], 0)})
            elif t == "send_request":
                self.requests.append((num, m["payload"]))
                for _ in range(self.pending):
                    c.send("send_request_pending", {})
                if self.refuse:
                    c.send("send_response", {"accepted": False, "reason": self.refuse})
                    continue
                c.send("send_response", {"accepted": True})
                for f in m["payload"]["files"]:
                    if f.get("kind") != "file":
                        continue
                    rel = f.get("relativePath") or f["name"]
                    data = bytearray(self.files.get(rel, b"")[:f.get("offset", 0)])
                    got = f.get("offset", 0)
                    while got < f["size"]:
                        h = c.read()
                        if h is None or h["type"] != "file_chunk":
                            return c.close()
                        self.headers.append((num, h["payload"]))
                        size = h["payload"]["size"]
                        if budget is not None and budget < size:
                            c.read_exact(budget)
                            return c.close()
                        if budget is not None:
                            budget -= size
                        data += c.read_exact(size)
                        got += size
                        time.sleep(self.slow)
                    self.files[rel] = bytes(data)
                    if self.cancel_after == f["name"]:
                        c.send("transfer_cancel", {"name": f["name"], "reason": "hash mismatch: " + f["name"]})
                        c.sock.shutdown(socket.SHUT_WR)
                        time.sleep(0.3)
                        return c.close()
            elif t == "transfer_complete":
                c.send("control_ack", {"accepted": True})
                self.completed.set()
            else:
                return c.close()

    def close(self):
        self.sock.close()


class SendSideTests(unittest.TestCase):
    """The harness sends; a fake receiver checks the wire."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xfer_send_")
        self.hs = []

    def tearDown(self):
        for h in self.hs:
            h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def harness(self, env=None):
        h = Harness("sender", env)
        self.hs.append(h)
        return h

    def test_batch_order_wire_and_pending(self):
        a, b = os.path.join(self.tmp, "a.jpg"), os.path.join(self.tmp, "b.txt")
        data_a = os.urandom(600000)
        write(a, data_a)
        write(b, b"0123456789")
        fr = FakeReceiver(pending=2)
        h = self.harness()
        r = h.send(fr.addr, paths=[a, b], sessionId="s-batch")
        self.assertTrue(r["ok"], r)
        evs = h.session_events("s-batch", "send")
        self.assertEqual(lifecycle(evs), [
            "session_awaiting_confirm", "session_started", "file_started", "file_completed",
            "file_completed", "session_finalizing", "session_waiting_ack", "session_completed"])
        self.assertEqual(evs[0]["message"], "waiting for peer confirmation")
        self.assertEqual(evs[0]["totalBytes"], 600010)
        started = [e for e in evs if e["type"] == "session_started"][0]
        self.assertEqual(started["message"], "transfer session started")
        self.assertEqual(evs[-1]["sentBytes"], 600010)
        fp = [e for e in evs if e["type"] == "file_progress"]
        self.assertEqual(fp[-1]["sentBytes"], 600000)
        self.assertTrue(all(e["filePath"] == a for e in fp))
        # Wire: one request, ids from 1, MIME types, stable chunks of 256 KiB.
        self.assertEqual(len(fr.requests), 1)
        files = fr.requests[0][1]["files"]
        self.assertEqual([f["fileId"] for f in files], [1, 2])
        self.assertEqual([f["mimeType"] for f in files], ["image/jpeg", "text/plain; charset=utf-8"])
        self.assertEqual([f["kind"] for f in files], ["file", "file"])
        self.assertEqual([(h_["fileId"], h_["offset"], h_["size"]) for _, h_ in fr.headers],
                         [(1, 0, 262144), (1, 262144, 262144), (1, 524288, 75712), (2, 0, 10)])
        self.assertEqual(fr.files["a.jpg"], data_a)
        self.assertEqual(fr.files["b.txt"], b"0123456789")

    def test_resume_offset_and_start_offset(self):
        big = os.path.join(self.tmp, "big.bin")
        data = os.urandom(3000000)
        write(big, data)
        fr = FakeReceiver(resume={"big.bin": 1048576})
        fr.files["big.bin"] = data[:1048576]
        h = self.harness()
        r = h.send(fr.addr, paths=[big], sessionId="s-res", offset=5000)
        self.assertTrue(r["ok"], r)
        evs = h.session_events("s-res", "send")
        self.assertEqual(fr.queries[0]["name"], "big.bin")
        self.assertEqual(fr.queries[0]["size"], 3000000)
        self.assertEqual(fr.requests[0][1]["files"][0]["offset"], 1048576)
        self.assertEqual(fr.headers[0][1]["offset"], 1048576)
        self.assertEqual(fr.files["big.bin"], data)
        first_prog = [e for e in evs if e["type"] == "session_progress"][0]
        self.assertEqual(first_prog["sentBytes"], 5000 + 1048576)
        self.assertEqual(evs[-1]["sentBytes"], 5000 + 3000000)
        fp = [e for e in evs if e["type"] == "file_progress"]
        self.assertEqual((fp[-1]["sentBytes"], fp[-1]["totalBytes"]), (3000000, 3000000))

    def test_stream_segment_sizes(self):
        d = os.path.join(self.tmp, "many")
        for i in range(300):
            write(os.path.join(d, "f%03d" % i), b"x" * (i % 7))
        items = [{"path": os.path.join(d, "f%03d" % i), "rel": "many/f%03d" % i} for i in range(300)]
        fr = FakeReceiver()
        h = self.harness()
        self.assertTrue(h.send(fr.addr, items=items, stream=True, sessionId="s-seg")["ok"])
        self.assertEqual([len(p["files"]) for _, p in fr.requests], [128, 172])
        self.assertEqual(fr.requests[1][1]["files"][0]["fileId"], 1)
        evs = h.session_events("s-seg", "send")
        self.assertEqual(lifecycle(evs).count("session_started"), 1)
        self.assertEqual(lifecycle(evs).count("file_completed"), 300)
        self.assertNotIn("file_started", lifecycle(evs))  # all tiny
        # With digests, each segment is planned while the one before it
        # goes; every entry carries its own file's digest.
        fr2 = FakeReceiver()
        h2 = self.harness({"DROVEL_MANIFEST_SEGMENT_SIZE_FAST": "100", "DROVEL_FILE_HASH_ENABLE": "1"})
        self.assertTrue(h2.send(fr2.addr, items=items, stream=True, profile="fast", sessionId="s-seg2")["ok"])
        self.assertEqual([len(p["files"]) for _, p in fr2.requests], [100, 100, 100])
        got = [(f["relativePath"], f.get("sha256")) for _, p in fr2.requests for f in p["files"]]
        self.assertEqual(got, [(it["rel"], sha(it["path"])) for it in items])

    def test_streamed_retry_after_dropped_connection(self):
        a, b = os.path.join(self.tmp, "a.bin"), os.path.join(self.tmp, "b.bin")
        data_a, data_b = os.urandom(100000), os.urandom(32 << 20)
        write(a, data_a)
        write(b, data_b)
        fr = FakeReceiver(drop={1: 100000 + 300000})
        h = self.harness()
        r = h.send(fr.addr, paths=[a, b], stream=True, sessionId="s-retry")
        self.assertTrue(r["ok"], r)
        evs = h.session_events("s-retry", "send")
        self.assertEqual(lifecycle(evs), [
            "session_started", "file_started", "file_completed", "file_started", "retry", "file_started",
            "file_completed", "session_finalizing", "session_waiting_ack", "session_completed"])
        retry = [e for e in evs if e["type"] == "retry"][0]
        self.assertEqual(retry["attempt"], 1)
        self.assertEqual(retry["filePath"], b)
        self.assertRegex(retry["message"], r"^class=(io|network) err=")
        # The progress before the retry is rolled back to the start of b.
        i = evs.index(retry)
        self.assertEqual(evs[i - 1]["type"], "session_progress")
        self.assertEqual(evs[i - 1]["sentBytes"], 100000)
        # The new request starts at the failed file.
        self.assertEqual([(n, [f["name"] for f in p["files"]]) for n, p in fr.requests],
                         [(1, ["a.bin", "b.bin"]), (2, ["b.bin"])])
        self.assertEqual(fr.files["b.bin"], data_b)
        self.assertEqual(evs[-1]["sentBytes"], 100000 + (32 << 20))

    def test_refusal_is_permanent(self):
        a = os.path.join(self.tmp, "a.txt")
        write(a, b"a")
        fr = FakeReceiver(refuse="busy")
        h = self.harness()
        r = h.send(fr.addr, paths=[a], sessionId="s-ref")
        self.assertEqual(r["error"], "send request rejected: busy")
        evs = h.session_events("s-ref", "send")
        self.assertEqual(lifecycle(evs), ["session_failed"])
        self.assertEqual(evs[0]["message"], "send request rejected: busy")
        self.assertEqual(evs[0]["totalBytes"], 1)
        r = h.send(fr.addr, paths=[a], stream=True, sessionId="s-ref2")
        self.assertEqual(lifecycle(h.session_events("s-ref2", "send")), ["session_failed"])
        self.assertEqual(len(fr.requests), 2)  # one each: never retried

    def test_receiver_cancel_after_last_byte_is_heeded(self):
        paths = []
        for n in ("a.bin", "b.bin", "c.bin"):
            paths.append(os.path.join(self.tmp, n))
            write(paths[-1], os.urandom(50000))
        for stream in (False, True):
            fr = FakeReceiver(cancel_after="b.bin")
            h = self.harness()
            sid = "s-cancel-%s" % stream
            r = h.send(fr.addr, paths=paths, stream=stream, sessionId=sid)
            self.assertFalse(r["ok"])
            self.assertEqual(r["error"], "remote cancelled transfer: hash mismatch: b.bin")
            evs = h.session_events(sid, "send")
            types = lifecycle(evs)
            self.assertEqual(types[-2:], ["file_failed", "session_failed"])
            self.assertNotIn("session_completed", types)
            self.assertNotIn("retry", types)
            failed = [e for e in evs if e["type"] == "file_failed"][0]
            self.assertIn("b.bin", failed["filePath"])
            self.assertFalse(fr.completed.is_set())

    def test_directory_symlink_grown_and_shrunk(self):
        d = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(d, "sub"))
        write(os.path.join(d, "f.txt"), b"hello world")
        os.symlink("f.txt", os.path.join(d, "ln"))
        fr = FakeReceiver()
        h = self.harness()
        items = [{"path": d, "rel": "tree", "kind": "directory"},
                 {"path": os.path.join(d, "ln"), "rel": "tree/ln"},
                 {"path": os.path.join(d, "f.txt"), "rel": "tree/f.txt", "size": 5}]
        r = h.send(fr.addr, items=items, sessionId="s-kinds")
        self.assertTrue(r["ok"], r)
        files = fr.requests[0][1]["files"]
        self.assertEqual([(f["kind"], f["size"]) for f in files], [("directory", 0), ("symlink", 0), ("file", 5)])
        self.assertNotIn("sha256", files[0])
        self.assertEqual(fr.files["tree/f.txt"], b"hello")  # grown after planning: the planned size only
        self.assertEqual([h_["fileId"] for _, h_ in fr.headers], [3])
        fr2 = FakeReceiver()
        items = [{"path": os.path.join(d, "f.txt"), "rel": "f.txt", "size": 20}]
        r = h.send(fr2.addr, items=items, sessionId="s-shrunk")
        self.assertFalse(r["ok"])
        self.assertIn("file shrank while sending", r["error"])
        types = lifecycle(h.session_events("s-shrunk", "send"))
        self.assertEqual(types[-2:], ["file_failed", "session_failed"])

    def test_pause_resume_and_cancel(self):
        big = os.path.join(self.tmp, "big.bin")
        data = os.urandom(8 << 20)
        write(big, data)
        fr = FakeReceiver(slow=0.03)
        h = self.harness({"DROVEL_PROGRESS_PUBLISH_MS": "1"})
        h.send(fr.addr, paths=[big], sessionId="pz", **{"async": True})
        h.wait_event(lambda e: e.get("sessionId") == "pz" and e["type"] == "file_progress")
        self.assertTrue(h.cmd(cmd="pause", sessionId="pz")["ok"])
        # Chunks in flight settle (no event for a while), and the send has
        # not ended; then nothing more comes.
        n, end = -1, time.time() + WAIT
        while time.time() < end:
            time.sleep(0.3)
            evs = h.session_events("pz", "send", final=("file_started",))
            if len(evs) == n:
                break
            n = len(evs)
        self.assertNotIn("session_completed", [e["type"] for e in evs])
        time.sleep(0.5)
        self.assertEqual(len(h.session_events("pz", "send", final=("file_started",))), n)
        self.assertTrue(h.cmd(cmd="resume", sessionId="pz")["ok"])
        self.assertTrue(h.done.get(timeout=WAIT)["ok"])
        self.assertEqual(fr.files["big.bin"], data)
        h.send(fr.addr, paths=[big], sessionId="pz2", stream=True, **{"async": True})
        h.wait_event(lambda e: e.get("sessionId") == "pz2" and e["type"] == "file_progress")
        self.assertTrue(h.cmd(cmd="cancel", sessionId="pz2", reason="")["ok"])
        self.assertEqual(h.done.get(timeout=WAIT)["error"], "session cancelled")
        types = lifecycle(h.session_events("pz2", "send"))
        self.assertEqual(types[-2:], ["file_failed", "session_failed"])
        self.assertNotIn("retry", types)

    def test_no_files_and_generated_ids(self):
        fr = FakeReceiver()
        h = self.harness()
        r = h.send(fr.addr, items=[], sessionId="s-empty")
        self.assertEqual(r["error"], "no files to send")
        evs = h.session_events("s-empty", "send")
        self.assertEqual([(e["type"], e["message"]) for e in evs], [("session_failed", "no files to send")])
        self.assertNotIn("totalBytes", evs[0])
        r = h.send(fr.addr, items=[], stream=True, sessionId="s-empty2")
        self.assertEqual(r["error"], "no files to send")
        a = os.path.join(self.tmp, "a.txt")
        write(a, b"a")
        self.assertTrue(h.send(fr.addr, paths=[a])["ok"])
        self.assertTrue(h.send(fr.addr, paths=[a])["ok"])
        self.assertEqual([p["sessionId"] for _, p in fr.requests], ["tx-1", "tx-2"])


class FakeSender:
    """A plain client that speaks the sending side to the harness."""

    def __init__(self, port, features=()):
        self.c = Conn(bb.connect(port))
        self.c.send("hello", {"deviceId": "py-dev", "deviceName": "Py Sender", "platform": "test",
                              "features": list(features), "supportedVersions": ["1.0"]}, "r1")
        assert self.c.read()["payload"]["accepted"]
        self.c.send("version_negotiate", {"supportedVersions": ["1.0"]}, "r2")
        assert self.c.read()["payload"]["compatible"]

    def request(self, sid, files):
        self.c.send("send_request", {"sessionId": sid, "files": files, "remoteDeviceId": "spoofed"}, sid)
        while True:
            m = self.c.read()
            if m is None or m["type"] != "send_request_pending":
                return m

    def chunk(self, fid, offset, data, size=None):
        self.c.raw(bb.envelope("file_chunk", {"fileId": fid, "offset": offset,
                                              "size": len(data) if size is None else size}).encode() + data)


def entry(fid, name, size, **kw):
    d = {"fileId": fid, "name": name, "size": size, "kind": "file"}
    d.update(kw)
    return d


class ReceiveSideTests(unittest.TestCase):
    """A fake sender speaks to the harness's listener."""

    @classmethod
    def setUpClass(cls):
        cls.h = Harness("receiver", {"DROVEL_IO_IDLE_TIMEOUT_SEC": "1", "DROVEL_PROGRESS_PUBLISH_MS": "3600000"})

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        bb.close_open()

    def test_event_order_files_and_kinds(self):
        s = FakeSender(self.h.port)
        data = os.urandom(1000)
        files = [{"fileId": 1, "name": "d", "relativePath": "r1/d", "kind": "directory"},
                 entry(2, "a.bin", 1000, relativePath="r1/a.bin", intent="photo"),
                 entry(3, "e", 0, relativePath="r1/e"),
                 {"fileId": 4, "name": "l", "relativePath": "r1/l", "kind": "symlink", "linkTarget": "a.bin"}]
        self.assertEqual(s.request("r1", files)["payload"], {"accepted": True})
        s.chunk(2, 0, data[:600])
        s.chunk(2, 600, data[600:])
        s.c.send("transfer_complete", {})
        ack = s.c.read()
        self.assertEqual((ack["type"], ack["payload"]["accepted"]), ("control_ack", True))
        evs = self.h.session_events("r1", "receive")
        self.assertEqual([e["type"] for e in evs], [
            "session_started", "session_progress", "file_started", "file_progress", "session_progress",
            "file_progress", "session_progress", "file_completed", "file_started", "file_completed",
            "session_completed"])
        peer = {k: evs[0][k] for k in ("peerIp", "peerDeviceId", "peerDeviceName")}
        self.assertEqual(peer, {"peerIp": "127.0.0.1", "peerDeviceId": "py-dev", "peerDeviceName": "Py Sender"})
        self.assertEqual(evs[1]["totalBytes"], 1000)
        self.assertEqual((evs[2]["filePath"], evs[2]["totalBytes"], evs[2]["intent"]), ("r1/a.bin", 1000, "photo"))
        self.assertEqual(evs[3]["sentBytes"], 600)  # the first chunk; the rest is throttled but the last
        self.assertEqual(evs[7]["finalPath"], os.path.join(self.h.recv, "r1/a.bin"))
        self.assertEqual((evs[-1]["sentBytes"], evs[-1]["totalBytes"]), (1000, 1000))
        with open(os.path.join(self.h.recv, "r1/a.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertTrue(os.path.isdir(os.path.join(self.h.recv, "r1/d")))
        self.assertEqual(os.readlink(os.path.join(self.h.recv, "r1/l")), "a.bin")
        # The connection serves another exchange afterwards.
        self.assertEqual(s.request("r1b", [entry(1, "z", 0, relativePath="r1/z")])["payload"]["accepted"], True)

    def test_resume_offset_and_wrong_offset(self):
        write(os.path.join(self.h.recv, "r2/f.bin.part"), b"A" * 100)
        s = FakeSender(self.h.port)
        self.assertTrue(s.request("r2", [entry(1, "f.bin", 1000, relativePath="r2/f.bin", offset=100)])
                        ["payload"]["accepted"])
        s.chunk(1, 0, b"B" * 900)
        cancel = s.c.read()
        self.assertEqual(cancel["type"], "transfer_cancel")
        self.assertEqual(cancel["payload"]["reason"], "unexpected chunk offset: 0 != 100")
        self.assertIsNone(s.c.read())  # closed: the file bytes are never read as lines
        evs = self.h.session_events("r2", "receive")
        self.assertEqual([e["type"] for e in evs][-2:], ["file_failed", "session_failed"])
        s = FakeSender(self.h.port)
        s.request("r2b", [entry(1, "f.bin", 1000, relativePath="r2/f.bin", offset=100)])
        s.chunk(1, 100, b"B" * 900)
        s.c.send("transfer_complete", {})
        self.assertTrue(s.c.read()["payload"]["accepted"])
        evs = self.h.session_events("r2b", "receive")
        fs_ = [e for e in evs if e["type"] == "file_started"][0]
        self.assertEqual((fs_["sentBytes"], fs_["totalBytes"]), (100, 1000))
        self.assertEqual(evs[-1]["sentBytes"], 1000)
        with open(os.path.join(self.h.recv, "r2/f.bin"), "rb") as f:
            self.assertEqual(f.read(), b"A" * 100 + b"B" * 900)

    def test_bad_chunks_fail_the_file_and_close(self):
        cases = [("r3a", lambda s: s.chunk(1, 0, b"x" * 20), "chunk exceeds file size: 0 + 20 > 10"),
                 ("r3b", lambda s: s.chunk(7, 0, b"x" * 10), "unexpected chunk file id: 7 != 1"),
                 ("r3c", lambda s: s.c.send("transfer_cancel", {"reason": "user stop"}),
                  "remote cancelled transfer: user stop")]
        for sid, act, text in cases:
            s = FakeSender(self.h.port)
            s.request(sid, [entry(1, "x", 10, relativePath=sid + "/x")])
            act(s)
            m = s.c.read()
            self.assertEqual((m["type"], m["payload"]["name"], m["payload"]["reason"]), ("transfer_cancel", "x", text))
            self.assertIsNone(s.c.read())
            evs = self.h.session_events(sid, "receive")
            self.assertEqual([e["type"] for e in evs][-2:], ["file_failed", "session_failed"])
            self.assertEqual(evs[-1]["message"], text)
            self.assertFalse(os.path.exists(os.path.join(self.h.recv, sid, "x")))

    def test_connection_lost_or_idle_before_complete(self):
        s = FakeSender(self.h.port)
        s.request("r4", [entry(1, "x", 3, relativePath="r4/x")])
        s.chunk(1, 0, b"abc")
        self.h.wait_event(lambda e: e.get("sessionId") == "r4" and e["type"] == "file_completed")
        s.c.close()
        evs = self.h.session_events("r4", "receive")
        self.assertEqual(evs[-1]["type"], "session_failed")
        self.assertEqual(evs[-1]["message"], "connection lost before transfer complete")
        # A stalled sender meets the idle time-out (1 s here) in the middle of a file.
        s = FakeSender(self.h.port)
        s.request("r4b", [entry(1, "y", 10, relativePath="r4/y")])
        s.chunk(1, 0, b"abc", size=10)
        t0 = time.time()
        evs = self.h.session_events("r4b", "receive")
        self.assertLess(time.time() - t0, 10)  # the 1 s time-out, not the 30 s default
        self.assertEqual([e["type"] for e in evs][-2:], ["file_failed", "session_failed"])
        self.assertEqual(evs[-1]["message"], "i/o timeout")

    def test_segments_and_resume_queries_between(self):
        s = FakeSender(self.h.port)
        s.request("r5", [entry(1, "a", 2, relativePath="r5/a")])
        s.chunk(1, 0, b"aa")
        s.c.send("resume_query", {"name": "b", "relativePath": "r5/b", "size": 5, "sha256": ""})
        self.assertEqual(s.c.read()["type"], "resume_ack")
        self.assertTrue(s.request("r5", [entry(1, "b", 5, relativePath="r5/b")])["payload"]["accepted"])
        s.chunk(1, 0, b"bbbbb")
        s.c.send("transfer_complete", {})
        self.assertTrue(s.c.read()["payload"]["accepted"])
        evs = self.h.session_events("r5", "receive")
        types = [e["type"] for e in evs]
        self.assertEqual(types.count("session_started"), 1)
        seg_prog = [e for e in evs if e["type"] == "session_progress" and "peerIp" in e]
        self.assertEqual([(e.get("sentBytes", 0), e["totalBytes"]) for e in seg_prog], [(0, 2), (2, 7)])

    def test_unexpected_first_message_and_bad_entry(self):
        s = FakeSender(self.h.port)
        s.chunk(1, 0, b"abc")  # "unexpected message: file_chunk" closes
        self.assertIsNone(s.c.read())
        s = FakeSender(self.h.port)
        r = s.request("r6", [entry(1, "x", 5, offset=9)])
        self.assertEqual(r["payload"], {"accepted": False, "reason": "invalid file entry: x"})


class HookTests(unittest.TestCase):
    """Refusals and "send_request_pending" from the request hook."""

    def test_refusal_keeps_connection_and_pending_lines(self):
        h = Harness("refuser", {"HARNESS_REFUSE": "busy now", "HARNESS_PENDING": "1"})
        try:
            s = FakeSender(h.port, features=("await_confirm_signal",))
            s.c.send("send_request", {"sessionId": "h1", "files": [entry(1, "x", 1)]})
            got = [s.c.read()["type"] for _ in range(3)]
            self.assertEqual(got, ["send_request_pending", "send_request_pending", "send_response"])
            r = s.request("h1", [entry(1, "x", 1)])  # same connection, asked again
            self.assertEqual(r["payload"], {"accepted": False, "reason": "busy now"})
            s2 = FakeSender(h.port)  # no feature: no pending lines
            s2.c.send("send_request", {"sessionId": "h2", "files": []})
            self.assertEqual(s2.c.read()["type"], "send_response")
            time.sleep(0.1)
            self.assertFalse([e for e in h.events if e.get("sessionId") in ("h1", "h2")])
        finally:
            h.close()
            bb.close_open()


def make_tree(root):
    sizes = {"empty": 0, "one": 1, "small 4k.txt": 4095, "exact chunk.bin": 262144,
             "chunk plus.bin": 262145, "sub dir/größe 1.5M.bin": 1500000, "sub dir/深/three.bin": 3000000,
             "sub dir/深/日本語 ファイル.txt": 12345, "z/empty again": 0}
    for rel, n in sizes.items():
        write(os.path.join(root, rel), os.urandom(n))
    os.makedirs(os.path.join(root, "empty dir"))
    os.symlink("one", os.path.join(root, "link to one"))


def tree_digest(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            rel = os.path.relpath(p, root)
            out[rel] = "link:" + os.readlink(p) if os.path.islink(p) else "dir"
        for f in filenames:
            p = os.path.join(dirpath, f)
            rel = os.path.relpath(p, root)
            out[rel] = "link:" + os.readlink(p) if os.path.islink(p) else sha(p)
    return out


class EngineToEngineTests(unittest.TestCase):
    """Two harnesses on loopback send a tree; the copy is byte-identical."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xfer_e2e_")
        self.src = os.path.join(self.tmp, "tree")
        make_tree(self.src)
        self.want = tree_digest(self.src)
        self.hs = []

    def tearDown(self):
        for h in self.hs:
            h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def pair(self, env):
        e = dict(env)
        rx, tx = Harness("rx", e), Harness("tx", e)
        self.hs += [rx, tx]
        return rx, tx

    def test_tree_byte_identical(self):
        cases = [({"DROVEL_TLS_ENABLE": "0"}, False, "stable"),
                 ({"DROVEL_TLS_ENABLE": "1", "DROVEL_FILE_HASH_ENABLE": "1"}, True, "fast"),
                 ({"DROVEL_TLS_ENABLE": "1"}, False, "fast"),
                 ({"DROVEL_TLS_ENABLE": "0", "DROVEL_FILE_HASH_ENABLE": "1"}, True, "stable")]
        for i, (env, stream, profile) in enumerate(cases):
            with self.subTest(env=env, stream=stream, profile=profile):
                rx, tx = self.pair(env)
                sid = "tree-%d" % i
                r = tx.send(rx.addr, paths=[self.src], stream=stream, profile=profile, sessionId=sid)
                self.assertTrue(r["ok"], r)
                self.assertEqual(tree_digest(os.path.join(rx.recv, "tree")), self.want)
                rxe = rx.session_events(sid, "receive")
                txe = tx.session_events(sid, "send")
                self.assertEqual(rxe[-1]["type"], "session_completed")
                self.assertEqual(txe[-1]["type"], "session_completed")
                total = sum(os.path.getsize(os.path.join(self.src, k)) for k, v in self.want.items()
                            if v not in ("dir",) and not v.startswith("link:"))
                self.assertEqual((txe[-1]["sentBytes"], rxe[-1]["sentBytes"]), (total, total))

    def test_receiver_failure_after_last_byte_fails_the_sender(self):
        for stream in (False, True):
            rx, tx = self.pair({"HARNESS_FAIL_AFTER_NAME": "chunk plus.bin"})
            sid = "fail-%s" % stream
            r = tx.send(rx.addr, paths=[self.src], stream=stream, sessionId=sid)
            self.assertEqual(r["error"], "remote cancelled transfer: move failed: injected")
            txe = tx.session_events(sid, "send")
            rxe = rx.session_events(sid, "receive")
            self.assertEqual(lifecycle(txe)[-2:], ["file_failed", "session_failed"])
            self.assertTrue(txe[-2]["filePath"].endswith("chunk plus.bin"))
            self.assertNotIn("retry", lifecycle(txe))
            self.assertEqual(lifecycle(rxe)[-2:], ["file_failed", "session_failed"])
            self.assertNotIn("session_completed", lifecycle(rxe))


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    bb.HARNESS = HARNESS
    unittest.main(verbosity=2)
