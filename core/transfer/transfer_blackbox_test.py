#!/usr/bin/env python3
"""Black-box tests of the transfer listener and dialer over loopback.

Runs transfer_harness (path in argv[1]) and talks to it with plain sockets
and Python's ssl module; also plays a TLS peer so the harness dials us.
Standard library only. Every wait is bounded.
"""
import hashlib
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HARNESS = None
TIMEOUT = 30.0


class Harness:
    def __init__(self, device_id, name="Harness", env=None, cwd=None):
        self.dir = tempfile.mkdtemp(prefix="xfer_bb_")
        self.app = os.path.join(self.dir, "app")
        self.cwd = cwd or self.dir
        e = dict(os.environ)
        e["DROVEL_APP_DATA_DIR"] = self.app
        e.update(env or {})
        self.proc = subprocess.Popen([HARNESS, device_id, name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=e, cwd=self.cwd)
        self.logs = []
        self.results = queue.Queue()
        # A reader thread: log lines from connection tasks may arrive at any
        # time, so stdout is drained continuously rather than polled.
        self.reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader.start()
        first = self._result()
        self.port = first["port"]
        self.fingerprint = first["fingerprint"]
        self.addr = "127.0.0.1:%d" % self.port

    def _read_stdout(self):
        for line in self.proc.stdout:
            if line.startswith("RESULT "):
                self.results.put(json.loads(line[len("RESULT "):]))
            else:
                self.logs.append(line)
        self.results.put(None)

    def _result(self, timeout=60.0):
        try:
            r = self.results.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no answer from harness")
        if r is None:
            raise RuntimeError("harness exited: " + self.proc.stderr.read())
        return r

    def cmd(self, **kw):
        self.proc.stdin.write(json.dumps(kw) + "\n")
        self.proc.stdin.flush()
        return self._result()

    def close(self):
        try:
            self.proc.stdin.write('{"cmd":"quit"}\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def envelope(typ, payload, request_id=""):
    return json.dumps({"type": typ, "requestId": request_id, "protocolVersion": "1.0",
                       "timestamp": int(time.time() * 1000), "payload": payload}) + "\n"


class Line:
    """A line reader over a (possibly TLS) socket."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def msg(self, typ, payload, request_id=""):
        self.send(envelope(typ, payload, request_id))

    def read(self):
        """The next message, or None when the peer closed the connection."""
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def handshake(self, versions=("1.0",)):
        self.msg("hello", {"deviceId": "py", "deviceName": "Py", "platform": "test",
                           "features": [], "supportedVersions": list(versions)}, "r1")
        ack = self.read()
        self.msg("version_negotiate", {"supportedVersions": list(versions)}, "r2")
        vack = self.read()
        return ack, vack


OPEN = []


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    OPEN.append(s)
    return s


def close_open():
    while OPEN:
        OPEN.pop().close()


def tls_client(port, max_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if max_version:
        ctx.maximum_version = max_version
    return ctx.wrap_socket(connect(port))


class PeerServer:
    """A TLS-only peer that answers the handshake and then one request."""

    def __init__(self, certfile, keyfile, device_id):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(certfile, keyfile)
        self.device_id = device_id
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        s = None
        try:
            raw.settimeout(TIMEOUT)
            s = self.ctx.wrap_socket(raw, server_side=True)
            ln = Line(s)
            hello = ln.read()
            if not hello:
                return
            ln.msg("hello_ack", {"accepted": True, "negotiatedVersion": "1.0",
                                 "deviceId": "  %s  " % self.device_id, "deviceName": "Peer"},
                   hello.get("requestId", ""))
            vn = ln.read()
            if not vn:
                return
            ln.msg("version_ack", {"compatible": True, "selected": "1.0"}, vn.get("requestId", ""))
            ln.read()
        except Exception:
            pass
        finally:
            if s is not None:
                s.close()
            raw.close()

    def close(self):
        self.stop = True
        self.sock.close()
        self.thread.join(timeout=5)


class ListenerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness("dev-a", "Alpha")

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def tearDown(self):
        close_open()

    def test_handshake_table(self):
        cases = [
            # (hello payload, accepted, negotiated/reason)
            ({"supportedVersions": ["2.0", "1.0"]}, True, "1.0"),
            ({"supportedVersions": []}, False, "UNSUPPORTED_VERSION"),
            ({}, False, "UNSUPPORTED_VERSION"),
            ({"SUPPORTEDVERSIONS": ["1.0"], "DeviceId": "x"}, True, "1.0"),
        ]
        for payload, accepted, want in cases:
            with self.subTest(payload=payload):
                ln = Line(connect(self.h.port))
                ln.msg("hello", payload, "req-7")
                ack = ln.read()
                self.assertEqual(ack["type"], "hello_ack")
                self.assertEqual(ack["requestId"], "req-7")
                self.assertEqual(ack["protocolVersion"], "1.0")
                self.assertEqual(ack["payload"]["accepted"], accepted)
                if accepted:
                    self.assertEqual(ack["payload"]["negotiatedVersion"], want)
                    self.assertEqual(ack["payload"]["deviceId"], "dev-a")
                    self.assertEqual(ack["payload"]["deviceName"], "Alpha")
                    self.assertEqual(list(ack["payload"].keys()),
                                     ["accepted", "negotiatedVersion", "deviceId", "deviceName", "platform"])
                    ln.msg("version_negotiate", {"supportedVersions": ["9", "1.0"]}, "req-8")
                    v = ln.read()
                    self.assertEqual(v["requestId"], "req-8")
                    self.assertEqual(v["payload"], {"compatible": True, "selected": "1.0"})
                else:
                    self.assertEqual(ack["payload"], {"accepted": False, "reason": want})
                    self.assertIsNone(ln.read())  # the listener closes
                ln.sock.close()

    def test_version_refused_and_bad_first_messages(self):
        ln = Line(connect(self.h.port))
        ln.msg("hello", {"supportedVersions": ["1.0"]})
        self.assertTrue(ln.read()["payload"]["accepted"])
        ln.msg("version_negotiate", {"supportedVersions": ["2.0"]}, "v")
        v = ln.read()
        self.assertEqual(v["payload"], {"compatible": False, "reason": "UNSUPPORTED_VERSION"})
        self.assertIsNone(ln.read())
        # Wrong JSON types, a first message that is not hello, a lone line
        # feed, and a line that is not JSON: each is closed without a reply.
        for first in [envelope("hello", {"supportedVersions": "1.0"}),
                      envelope("hello", {"deviceId": 5, "supportedVersions": ["1.0"]}),
                      json.dumps({"type": 5}) + "\n",
                      envelope("version_negotiate", {"supportedVersions": ["1.0"]}),
                      "\n", "garbage{\n"]:
            with self.subTest(first=first):
                ln = Line(connect(self.h.port))
                ln.send(first)
                self.assertIsNone(ln.read())

    def test_framing_after_handshake(self):
        ln = Line(connect(self.h.port))
        ack, vack = ln.handshake()
        self.assertTrue(vack["payload"]["compatible"])
        # Two requests in one write, then one split over three writes.
        ln.send(envelope("text_message", {"text": "a\nb {"}) + envelope("text_message", {"text": "x"}))
        self.assertEqual(ln.read()["payload"], {"accepted": True})
        self.assertEqual(ln.read()["payload"], {"accepted": True})
        data = envelope("text_message", {"text": "split"})
        for part in (data[:5], data[5:20], data[20:]):
            ln.send(part)
            time.sleep(0.02)
        self.assertEqual(ln.read()["type"], "control_ack")
        # Bytes without a line feed and then the end of the stream: no reply.
        ln.send(envelope("text_message", {"text": "never"}).rstrip("\n"))
        ln.sock.shutdown(socket.SHUT_WR)
        self.assertIsNone(ln.read())

    def test_over_long_line_closes(self):
        ln = Line(connect(self.h.port))
        ln.handshake()
        try:
            ln.send(b"{" + b" " * (17 * 1024 * 1024))
        except OSError:
            pass
        self.assertIsNone(ln.read())
        # Before the handshake the limit is far lower.
        ln = Line(connect(self.h.port))
        try:
            ln.send(b"{" + b" " * (200 * 1024))
        except OSError:
            pass
        self.assertIsNone(ln.read())

    def test_send_request_accepted_and_chunk_first_closes(self):
        ln = Line(connect(self.h.port))
        ln.handshake()
        ln.msg("send_request", {"sessionId": "1", "files": []}, "1")
        r = ln.read()
        self.assertEqual(r["type"], "send_response")
        self.assertTrue(r["payload"]["accepted"])
        ln.msg("transfer_complete", {})
        self.assertEqual(ln.read()["type"], "control_ack")
        ln = Line(connect(self.h.port))
        ln.handshake()
        ln.msg("file_chunk", {"fileId": 1, "offset": 0, "size": 3})
        self.assertIsNone(ln.read())  # "unexpected message: file_chunk" closes

    def test_side_requests_raw(self):
        self.h.cmd(cmd="register", sessionId="raw-1", ownerHost="127.0.0.1", ownerId="py")
        self.h.cmd(cmd="register", sessionId="raw-other", ownerHost="127.0.0.1", ownerId="someone-else")
        ln = Line(connect(self.h.port))
        ln.handshake()
        # Another peer's session is as good as absent.
        ln.msg("transfer_pause", {"sessionId": "raw-other"})
        self.assertEqual(ln.read()["payload"],
                         {"code": "BAD_REQUEST", "message": "session control not found: raw-other"})
        self.assertIsNone(ln.read())
        ln = Line(connect(self.h.port))
        ln.handshake()
        ln.msg("transfer_pause", {})
        r = ln.read()
        self.assertEqual(r["type"], "error")
        self.assertEqual(r["payload"], {"code": "BAD_REQUEST", "message": "sessionId is required"})
        # The connection carries another request.
        ln.msg("transfer_pause", {"sessionId": "raw-1"})
        self.assertEqual(ln.read()["payload"], {"accepted": True, "state": "paused"})
        ln.msg("transfer_resume", {"sessionId": "raw-1"})
        self.assertEqual(ln.read()["payload"], {"accepted": True, "state": "transferring"})
        ln.msg("text_message", {"text": 7})
        r = ln.read()
        self.assertEqual(r["type"], "error")
        self.assertEqual(r["payload"]["code"], "BAD_REQUEST")
        ln.msg("text_message", {"text": "fail"})
        self.assertEqual(ln.read()["payload"], {"code": "INTERNAL", "message": "text hook failed"})
        ln.msg("cleanup_request", {"taskId": "  "})
        self.assertEqual(ln.read()["payload"], {"accepted": False, "reason": "empty taskId"})
        ln.msg("transfer_cancel", {"sessionId": "nope"})
        self.assertEqual(ln.read()["payload"],
                         {"code": "BAD_REQUEST", "message": "session control not found: nope"})
        self.assertIsNone(ln.read())  # closed after that answer

    def test_resume_query_default_rule(self):
        with open(os.path.join(self.h.cwd, "movie.bin.part"), "wb") as f:
            f.write(b"x" * 40)
        cases = [
            ({"name": "some/dir/movie.bin", "size": 100, "sha256": ""}, {"accepted": True, "offset": 40}),
            ({"name": "movie.bin", "size": 30, "sha256": ""},
             {"accepted": True, "offset": 0, "reason": "server part file larger than source"}),
            ({"name": "movie.bin", "size": -1, "sha256": ""},
             {"accepted": False, "offset": 0, "reason": "invalid query"}),
            ({"name": "", "size": 5, "sha256": ""}, {"accepted": False, "offset": 0, "reason": "invalid query"}),
            ({"name": "absent", "size": 5, "sha256": ""}, {"accepted": True, "offset": 0}),
        ]
        ln = Line(connect(self.h.port))
        ln.handshake()
        for q, want in cases:
            with self.subTest(q=q):
                ln.msg("resume_query", q)
                r = ln.read()
                self.assertEqual(r["type"], "resume_ack")
                self.assertEqual(r["payload"], want)

    def test_tls_and_plain_on_one_port_cert_and_fingerprint(self):
        s = tls_client(self.h.port)
        self.assertEqual(s.version(), "TLSv1.3")
        der = s.getpeercert(binary_form=True)
        fp = hashlib.sha256(der).hexdigest()
        self.assertEqual(fp, self.h.fingerprint)
        ln = Line(s)
        ack, vack = ln.handshake()
        self.assertTrue(ack["payload"]["accepted"])
        ln.msg("text_message", {"text": "over tls"})
        self.assertEqual(ln.read()["type"], "control_ack")
        s.close()
        # The certificate file: the same DER, the fields the engine promises.
        cert_path = os.path.join(self.h.app, "tls_cert.pem")
        with open(cert_path) as f:
            pem = f.read()
        self.assertEqual(hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest(), fp)
        info = ssl._ssl._test_decode_cert(cert_path)
        self.assertEqual(info["subject"], ((("commonName", "dev-a"),),))
        self.assertEqual(info["issuer"], info["subject"])
        self.assertNotIn("subjectAltName", info)
        life = ssl.cert_time_to_seconds(info["notAfter"]) - ssl.cert_time_to_seconds(info["notBefore"])
        self.assertEqual(life, 365 * 86400 + 3600)
        key_path = os.path.join(self.h.app, "tls_key.pem")
        self.assertEqual(os.stat(key_path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(cert_path).st_mode & 0o777, 0o644)
        with open(key_path) as f:
            self.assertTrue(f.read().startswith("-----BEGIN RSA PRIVATE KEY-----\n"))

    def test_ipv6_loopback_served_on_same_port(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            s = socket.create_connection(("::1", self.h.port), timeout=TIMEOUT)
        except OSError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        OPEN.append(s)
        ack, vack = Line(s).handshake()
        self.assertTrue(ack["payload"]["accepted"])
        self.assertTrue(vack["payload"]["compatible"])

    def test_tls12_refused(self):
        with self.assertRaises((ssl.SSLError, ConnectionResetError, OSError)):
            s = tls_client(self.h.port, max_version=ssl.TLSVersion.TLSv1_2)
            s.close()


class DialerTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xfer_peer_")
        self.h = Harness("dev-dialer")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def peer(self, device_id, tag):
        d = os.path.join(self.tmp, tag)
        os.makedirs(d)
        self.assertTrue(self.h.cmd(cmd="gencert", id=device_id, dir=d)["ok"])
        srv = PeerServer(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"), device_id)
        self.servers.append(srv)
        with open(os.path.join(d, "cert.pem")) as f:
            fp = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        return srv, fp

    def trusted_file(self, want=None):
        """The pin store's text; with `want`, waits (bounded) for the
        batched save to write that text."""
        path = os.path.join(self.h.app, "trusted_peers.json")
        deadline = time.time() + 30
        while True:
            try:
                with open(path) as f:
                    text = f.read()
            except FileNotFoundError:
                text = None
            if want is None or text == want or time.time() > deadline:
                return text
            time.sleep(0.05)

    def test_tofu_pin_mismatch_and_reset(self):
        srv, fp1 = self.peer("peer-b", "one")
        addr = "127.0.0.1:%d" % srv.port
        # A probe reaches the peer but pins nothing: it dials whatever an
        # announcement names.
        r = self.h.cmd(cmd="probe", addr=addr)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["peer"]["id"], "peer-b")  # blanks trimmed
        self.assertEqual(self.h.cmd(cmd="trusted"), {})
        # The daemon's own dial (a side request) pins on first use; the peer
        # server answers no request, which fails the text, not the pin.
        self.h.cmd(cmd="text", addr=addr, text="hi")
        self.assertEqual(self.trusted_file('{\n  "device:peer-b": "%s"\n}' % fp1),
                         '{\n  "device:peer-b": "%s"\n}' % fp1)
        # Same device id, new key: refused with the exact text, by a probe
        # too.
        srv2, fp2 = self.peer("peer-b", "two")
        addr2 = "127.0.0.1:%d" % srv2.port
        for cmd in ({"cmd": "probe"}, {"cmd": "text", "text": "hi"}):
            r = self.h.cmd(addr=addr2, **cmd)
            self.assertEqual(r["error"], "peer certificate mismatch for device:peer-b")
            self.assertEqual(r["kind"], "auth")
        # Reset recovers: the next connect pins the new fingerprint.
        self.assertTrue(self.h.cmd(cmd="reset", id="  peer-b ")["ok"])
        self.assertEqual(self.trusted_file(), "{}")
        self.h.cmd(cmd="text", addr=addr2, text="hi")
        self.assertEqual(self.trusted_file('{\n  "device:peer-b": "%s"\n}' % fp2),
                         '{\n  "device:peer-b": "%s"\n}' % fp2)

    def test_certificate_of_another_name_is_never_pinned(self):
        # A peer whose certificate names one device but whose hello_ack
        # claims another: the claim is not believed and nothing is pinned.
        srv, _ = self.peer("lure", "lure")
        srv.device_id = "victim"
        addr = "127.0.0.1:%d" % srv.port
        self.h.cmd(cmd="text", addr=addr, text="hi")
        r = self.h.cmd(cmd="probe", addr=addr)
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["peer"]["id"], "victim")
        self.assertEqual(self.h.cmd(cmd="trusted"), {})
        self.assertFalse(any(l.startswith("DISCOVERED ") and json.loads(l[11:]).get("certified")
                             for l in list(self.h.logs)))

    def test_probe_of_silent_peer_times_out(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        try:
            t0 = time.monotonic()
            r = self.h.cmd(cmd="probe", addr="127.0.0.1:%d" % s.getsockname()[1], ms=300)
            self.assertFalse(r["ok"])
            self.assertEqual(r["kind"], "timeout")
            self.assertLess(time.monotonic() - t0, 10)  # not the 30 s idle time-out
        finally:
            s.close()


class TrustModeTests(unittest.TestCase):
    def test_whitelist_refuses_and_plain_falls_back_to_tls(self):
        tmp = tempfile.mkdtemp(prefix="xfer_wl_")
        gen = Harness("gen")
        wl = Harness("dev-w", env={"DROVEL_TLS_TRUST_MODE": "  WhiteList "})
        plain = Harness("dev-p", env={"DROVEL_TLS_ENABLE": "false"})
        srv = None
        try:
            self.assertTrue(gen.cmd(cmd="gencert", id="peer-c", dir=tmp)["ok"])
            srv = PeerServer(os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem"), "peer-c")
            r = wl.cmd(cmd="probe", addr="127.0.0.1:%d" % srv.port)
            self.assertFalse(r["ok"])
            self.assertEqual(r["error"], "untrusted peer device:peer-c")
            self.assertFalse(os.path.exists(os.path.join(wl.app, "trusted_peers.json")))
            # TLS off: the plain handshake fails against a TLS-only peer, the
            # TLS retry succeeds.
            r = plain.cmd(cmd="probe", addr="127.0.0.1:%d" % srv.port)
            self.assertTrue(r["ok"], r)
            plain.cmd(cmd="trusted")
            self.assertTrue(any("plain handshake failed; fell back to TLS" in l for l in plain.logs))
        finally:
            if srv:
                srv.close()
            gen.close()
            wl.close()
            plain.close()
            shutil.rmtree(tmp, ignore_errors=True)


class SideRequestTests(unittest.TestCase):
    def test_pinned_certificates_prove_both_ends(self):
        a = Harness("dev-a")
        b = Harness("dev-b")
        try:
            proven = lambda h, who: any(l.startswith("PROVEN ") and json.loads(l[7:]) ==
                                        {"deviceId": who, "ip": "127.0.0.1"} for l in list(h.logs))
            # First contact: the dialer pins the listener's certificate; the
            # dialer's client certificate pins nothing, and nothing is
            # proven.
            self.assertEqual(b.cmd(cmd="text", addr=a.addr, text="one")["error"], "")
            time.sleep(0.2)
            self.assertFalse(proven(a, "dev-b") or proven(b, "dev-a"))
            self.assertEqual(list(b.cmd(cmd="trusted").keys()), ["device:dev-a"])
            self.assertEqual(a.cmd(cmd="trusted"), {})
            # a's own dial to b pins b's certificate, which b also shows as
            # its client certificate.
            self.assertEqual(a.cmd(cmd="text", addr=b.addr, text="back")["error"], "")
            self.assertEqual(list(a.cmd(cmd="trusted").keys()), ["device:dev-b"])
            # Then the listener knows the dialer by its client certificate,
            # and the dialer the listener by its server certificate.
            self.assertEqual(b.cmd(cmd="text", addr=a.addr, text="two")["error"], "")
            deadline = time.time() + TIMEOUT
            while time.time() < deadline and not (proven(a, "dev-b") and proven(b, "dev-a")):
                time.sleep(0.05)
            self.assertTrue(proven(a, "dev-b"), "listener proves the dialer")
            self.assertTrue(proven(b, "dev-a"), "dialer proves the listener")
        finally:
            a.close()
            b.close()

    def test_control_text_and_cleanup_between_daemons(self):
        a = Harness("dev-a")
        b = Harness("dev-b")
        bare = Harness("dev-bare", env={"HARNESS_NO_CLEANUP": "1"})
        try:
            a.cmd(cmd="register", sessionId="s1", ownerHost="127.0.0.1", ownerId="dev-b")
            cases = [
                ("control", dict(sessionId="s1", type="transfer_pause"), "", "paused"),
                ("control", dict(sessionId="s1", type="transfer_resume"), "", "running"),
                ("control", dict(sessionId="s1", type="transfer_cancel", reason="user stop"), "", "cancelled"),
                ("control", dict(sessionId="s1", type="transfer_resume"), "", "cancelled"),
                ("control", dict(sessionId="nope", type="transfer_pause"),
                 "control failed [BAD_REQUEST]: session control not found: nope", None),
                ("text", dict(sessionId="s1", text="hello"), "", None),
                ("text", dict(text="fail"), "text send failed [INTERNAL]: text hook failed", None),
                ("cleanup", dict(taskId=" t1 "), "", None),
                ("cleanup", dict(taskId="bad"), "cleanup rejected: cleanup boom", None),
                ("cleanup", dict(taskId="   "), "cleanup taskId is empty", None),
            ]
            for cmd, args, err, state in cases:
                with self.subTest(cmd=cmd, args=args):
                    r = b.cmd(cmd=cmd, addr=a.addr, **args)
                    self.assertEqual(r["error"], err)
                    if state:
                        st = a.cmd(cmd="state", sessionId="s1")
                        self.assertEqual(st["state"], state)
                        if state == "cancelled":
                            self.assertEqual(st["reason"], "user stop")
            r = b.cmd(cmd="cleanup", addr=bare.addr, taskId="t1")
            self.assertEqual(r["error"], "cleanup rejected: cleanup not supported")
            # b pinned a's certificate on first use.
            self.assertEqual(list(b.cmd(cmd="trusted").keys()), ["device:dev-a", "device:dev-bare"])
        finally:
            a.close()
            b.close()
            bare.close()


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main(verbosity=2)
