#!/usr/bin/env python3
"""Trust between peers that cannot be squatted, hijacked or replayed: a
receiving drovel-daemon (Alpha, namespace a, receive confirmation on), a real
peer daemon (Beta, namespace b, its first address) and a hostile host on the
same cable (namespace b, more addresses) that speaks the wire protocol from
Python:

- pin squatting: a client certificate that names Beta's id, shown before
  Beta ever connects, pins nothing; Beta's own certificate becomes the pin
  when the user accepts its transfer with trust; the squatter is asked
  afterwards, Beta is not, and Alpha's send to Beta works;
- session-id replay: a session id the user approved for one sender is asked
  again when another address and device id reuse it, plain and over TLS;
- hijack through a probe answer: a lure device announced by the hostile host
  answers Alpha's refresh with Beta's id; trusted Beta keeps its address,
  Alpha's send to Beta reaches Beta, and a send to the lure stops with "peer
  identity mismatch";
- pin-store exhaustion: 4,200 client certificates with fresh names from 16
  addresses store no pin and write few bytes;
- a TLS handshake flood from 16 addresses is admitted at a bounded rate per
  address while Beta's send completes;
- names of 255 bytes are received, and a received "x.part" stays itself when
  "x" arrives.

Each check prints the figure it measured. Needs root for the namespaces; exit
77 = skipped otherwise. Everything it makes is removed on every way out.

Usage: peer_trust.py DAEMON NETNS_PAIR
"""
import datetime
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import check, ended, in_netns, write_file  # noqa: E402
from hardening import announcement, send_datagrams, wait_until  # noqa: E402
from hostile_peers import Wire, entry, pending_ids, send_local, wait_pending  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

MiB = 1 << 20
LURE_PORT = 53400
FLOOD_SOURCES = 16
# The listener's admission of TLS handshakes per source address (burst, then
# a rate per second).
HANDSHAKE_BURST, HANDSHAKE_RATE = 16, 8


class Keys:
    """One EC key and certificates made with it: cheap enough for thousands
    of names."""

    def __init__(self, folder, tag):
        self.folder = folder
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.key_path = os.path.join(folder, tag + "-key.pem")
        with open(self.key_path, "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))

    def cert(self, cn):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        now = datetime.datetime.utcnow()
        c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(self.key.public_key())
             .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=2)).sign(self.key, hashes.SHA256()))
        return c.public_bytes(serialization.Encoding.PEM), hashlib.sha256(
            c.public_bytes(serialization.Encoding.DER)).hexdigest()

    def cert_file(self, cn, path):
        pem, fp = self.cert(cn)
        write_file(path, pem)
        return (path, self.key_path), fp


def fingerprint_of(pem_path):
    with open(pem_path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


def pins(d):
    try:
        with open(os.path.join(d.app, "trusted_peers.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def proc_io(d):
    out = {}
    with open("/proc/%d/io" % d.proc.pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = int(v)
    return out


def cpu_seconds(d):
    with open("/proc/%d/stat" % d.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_request(w, sid, files, task=""):
    w.msg("send_request", {"sessionId": sid, "taskId": task, "files": files}, sid)


def answer(w):
    """The receiver's answer to a send request, past "send_request_pending"."""
    reply = w.read()
    while reply["type"] == "send_request_pending":
        reply = w.read()
    return reply


def asked_then_declined(a, w, sid):
    """Whether the request waited for the user; declines it when it did, and
    returns (asked, answer)."""
    asked = wait_pending(a, sid, 30)
    if asked:
        a.post("/receive/decline", {"sessionId": sid})
    return asked, answer(w)


def beta_send_asked(a, b, ea, path):
    """Beta sends `path` to Alpha: (asked, final event). An asked request is
    declined, so that nothing waits."""
    sid = send_local(b, a.ip, [path])
    asked = False
    deadline = time.time() + 30
    while time.time() < deadline and ea.wait_for(ended(sid, "receive"), 0.05) is None:
        if sid in pending_ids(a):
            asked = True
            a.post("/receive/decline", {"sessionId": sid})
            break
    return asked, ea.wait_for(ended(sid, "receive"), 30)


def section_squat(a, b, ea, ns_b, evil, self_b, src, keys):
    print("== pin squatting", flush=True)
    b_id = self_b["DeviceID"]
    squat_tls, squat_fp = keys.cert_file(b_id, os.path.join(keys.folder, "squat.pem"))
    w = Wire(ns_b, evil, a.ip, tls=squat_tls)
    try:
        w.hello(b_id, self_b["DeviceName"])
        send_request(w, "squat-1", [entry(1, "squat.txt", 5)])
        asked, _ = asked_then_declined(a, w, "squat-1")
        check(asked, "the squatter's first request is asked")
    finally:
        w.close()

    path = os.path.join(src, "trust1.txt")
    write_file(path, b"first contact")
    sid = send_local(b, a.ip, [path])
    check(wait_pending(a, sid, 30), "Beta's first send is asked")
    status, _ = a.post("/receive/accept", {"sessionId": sid, "trustDevice": True})
    check(status == 200, "accepted with trust")
    end = ea.wait_for(ended(sid, "receive"), 30)
    check(end is not None and end["type"] == "session_completed", "Beta's first send completes: %r" % end)

    real_fp = fingerprint_of(os.path.join(b.app, "tls_cert.pem"))
    key = "device:" + b_id
    pinned = wait_until(lambda: pins(a).get(key), 30)
    print("   figure: pin of %s after the user's trust: %s" % (
        key, "Beta's certificate" if pinned == real_fp else "the squatter's certificate" if pinned == squat_fp
        else repr(pinned)), flush=True)
    check(pinned == real_fp, "the pin is Beta's own certificate, not the squatter's")

    w = Wire(ns_b, evil, a.ip, tls=squat_tls)
    try:
        w.hello(b_id, self_b["DeviceName"])
        send_request(w, "squat-2", [entry(1, "squat.txt", 5)])
        asked, reply = asked_then_declined(a, w, "squat-2")
        print("   figure: squatter after the trust: %s" % ("asked" if asked else "accepted unasked"), flush=True)
        check(asked and reply["type"] == "send_response" and reply["payload"].get("accepted") is False,
              "the squatter's certificate is never auto-accepted: %r" % reply)
    finally:
        w.close()

    path = os.path.join(src, "trust2.txt")
    write_file(path, b"trusted now")
    asked, end = beta_send_asked(a, b, ea, path)
    print("   figure: Beta's next send: %s" % ("asked" if asked else "accepted unasked"), flush=True)
    check(not asked and end is not None and end["type"] == "session_completed",
          "the trusted device's next send is not asked: asked=%r end=%r" % (asked, end))

    path = os.path.join(src, "to-beta.txt")
    write_file(path, b"from Alpha")
    sid = send_local(a, b.ip, [path])
    end = ea.wait_for(ended(sid, "send"), 30)
    print("   figure: Alpha's send to Beta: %s" % (end and (end["type"] + " " + end.get("message", ""))), flush=True)
    check(end is not None and end["type"] == "session_completed", "Alpha's send to Beta completes: %r" % end)


def section_replay(a, ns_b, harmless, evil, keys):
    print("== session-id replay", flush=True)
    a.post("/config/receive-confirm", {"enabled": True})
    sid = "replay-%d" % int(time.time() * 1e6)
    w = Wire(ns_b, harmless, a.ip)
    try:
        w.hello("harmless-device", "Harmless")
        send_request(w, sid, [entry(1, "harmless.txt", 5)])
        check(wait_pending(a, sid, 30), "the harmless send is asked")
        a.post("/receive/accept", {"sessionId": sid, "trustDevice": False})
        reply = answer(w)
        check(reply["type"] == "send_response" and reply["payload"].get("accepted"), "approved: %r" % reply)
        w.msg("file_chunk", {"fileId": 1, "offset": 0, "size": 5})
        w.f.write(b"hello")
        w.f.flush()
        w.msg("transfer_complete", {"sessionId": sid})
        done = w.read()
        check(done["type"] == "control_ack", "the harmless send completes: %r" % done)
    finally:
        w.close()
    other_tls, _ = keys.cert_file("replayer", os.path.join(keys.folder, "replayer.pem"))
    for label, tls in (("plain", None), ("TLS", "nocert"), ("TLS with a certificate", other_tls)):
        w = Wire(ns_b, evil, a.ip, tls=tls)
        try:
            w.hello("replayer", "Replayer")
            send_request(w, sid, [entry(1, "replayed.txt", 5)])
            asked, reply = asked_then_declined(a, w, sid)
            print("   figure: replayed session id over %s: %s" % (label, "asked" if asked else "accepted unasked"),
                  flush=True)
            check(asked and reply["payload"].get("accepted") is False,
                  "the replayed session id over %s is asked, not accepted: %r" % (label, reply))
        finally:
            w.close()
    check(not os.path.exists(os.path.join(a.downloads, "replayed.txt")), "nothing of the replay was written")


class Lure:
    """A TLS peer at (ip, LURE_PORT) in namespace `ns` that answers the
    handshake as `answer_id` and refuses every send request; it counts what
    it was asked."""

    def __init__(self, ns, ip, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(cert, key)
        self.answer_id = ""
        self.hellos = {}
        self.requests = []
        self.lock = threading.Lock()

        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, LURE_PORT))
            s.listen(16)
            return s

        self.sock = in_netns(ns, listen)
        self.sock.settimeout(0.2)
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
        try:
            raw.settimeout(30)
            s = self.ctx.wrap_socket(raw, server_side=True)
            f = s.makefile("rwb")

            def write(typ, payload, rid=""):
                f.write(json.dumps({"type": typ, "requestId": rid, "protocolVersion": "1.0", "timestamp": 0,
                                    "payload": payload}).encode() + b"\n")
                f.flush()

            while True:
                line = f.readline()
                if not line:
                    return
                m = json.loads(line)
                t = m.get("type")
                with self.lock:
                    if t == "hello":
                        self.hellos[self.answer_id] = self.hellos.get(self.answer_id, 0) + 1
                    elif t not in ("version_negotiate",):
                        self.requests.append(t)
                if t == "hello":
                    write("hello_ack", {"accepted": True, "negotiatedVersion": "1.0", "deviceId": self.answer_id,
                                        "deviceName": "Lure", "platform": "linux"}, m.get("requestId", ""))
                elif t == "version_negotiate":
                    write("version_ack", {"compatible": True, "selected": "1.0"}, m.get("requestId", ""))
                elif t == "text_message":
                    write("control_ack", {"accepted": True})
                elif t == "send_request":
                    write("send_response", {"accepted": False, "reason": "the lure took it"})
                else:
                    return
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def count(self, answer_id):
        with self.lock:
            return self.hellos.get(answer_id, 0)

    def close(self):
        self.stop = True
        self.sock.close()
        self.thread.join(timeout=5)


def listed(d, device_id):
    status, devs = d.get("/devices")
    for x in devs if status == 200 else []:
        if x.get("deviceId") == device_id:
            return x
    return None


def section_hijack(pair, a, b, ea, ns_b, evil, self_b, src, keys):
    print("== hijack through a probe answer", flush=True)
    b_id = self_b["DeviceID"]
    lure_id = "lure-%d" % int(time.time())
    (cert, key), lure_fp = keys.cert_file(lure_id, os.path.join(keys.folder, "lure.pem"))
    lure = Lure(ns_b, evil, cert, key)
    try:
        lure.answer_id = lure_id
        send_datagrams(pair, "b", evil, a.ip, [announcement(lure_id, evil, "Lure", port=LURE_PORT)] * 3)
        check(wait_until(lambda: listed(a, lure_id), 30) is not None, "the lure is listed")
        # The lure's certificate gets a pin of its own (Alpha's own dial to
        # it), as in the attack.
        status, r = a.post("/send-text", {"target": "%s:%d" % (evil, LURE_PORT), "text": "hello lure"}, timeout=30)
        check(status == 200, "Alpha's text to the lure as itself: %r" % r)
        check(wait_until(lambda: pins(a).get("device:" + lure_id) == lure_fp, 30), "the lure is pinned as itself")

        before = listed(a, b_id)
        check(before is not None and before.get("ip") == b.ip and before.get("trusted"),
              "trusted Beta is listed at its address: %r" % before)
        lure.answer_id = b_id
        a.post("/refresh", {})
        probed = wait_until(lambda: lure.count(b_id) > 0, 30)
        after = listed(a, b_id)
        print("   figure: trusted Beta after the lure answered Alpha's probe as Beta: listed at %s (Beta is %s)" % (
            after and after.get("ip"), b.ip), flush=True)
        check(probed, "Alpha's refresh probed the lure")
        check(after is not None and after.get("ip") == b.ip and after.get("port") == 53317,
              "trusted Beta keeps its address: %r" % after)

        path = os.path.join(src, "for-beta.txt")
        write_file(path, b"only for Beta")
        target = "%s:%d" % (after["ip"], after["port"]) if after else b.ip
        sid = send_local(a, target, [path])
        end = ea.wait_for(ended(sid, "send"), 30)
        got = os.path.join(b.downloads, "for-beta.txt")
        print("   figure: Alpha's send to Beta's listed address: %s; reached Beta: %s; lure asked: %r" % (
            end and (end["type"] + " " + end.get("message", "")), os.path.exists(got), lure.requests), flush=True)
        check(end is not None and end["type"] == "session_completed" and os.path.exists(got),
              "Alpha's send to Beta reaches Beta: %r" % end)
        check("send_request" not in lure.requests, "the lure got no send request")

        path = os.path.join(src, "for-lure.txt")
        write_file(path, b"meant for the lure's listing")
        sid = send_local(a, "%s:%d" % (evil, LURE_PORT), [path])
        end = ea.wait_for(ended(sid, "send"), 30)
        print("   figure: Alpha's send to the lure's address: %s" % (end and end.get("message")), flush=True)
        check(end is not None and end["type"] == "session_failed" and end.get("message") == "peer identity mismatch",
              "a send to the lure's address stops with 'peer identity mismatch': %r" % end)
        status, r = a.post("/send-text", {"target": "%s:%d" % (evil, LURE_PORT), "text": "secret"}, timeout=30)
        check(status == 500 and r.get("error") == "peer identity mismatch",
              "a text to the lure's address stops too: %r" % r)
        check("send_request" not in lure.requests and lure.requests.count("text_message") == 1,
              "the lure got nothing but the first text: %r" % lure.requests)
        check(pins(a).get("device:" + b_id) == fingerprint_of(os.path.join(b.app, "tls_cert.pem")),
              "Beta's pin is untouched")
    finally:
        lure.close()


def run_threads(sources, fn):
    threads = [threading.Thread(target=fn, args=(i, ip)) for i, ip in enumerate(sources)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def section_exhaustion(a, ns_b, sources, keys, total=4200):
    print("== %d client certificates with fresh names" % total, flush=True)
    before_pins = pins(a)
    io0 = proc_io(a)
    t0 = time.time()
    done = [0] * len(sources)
    refused = [0] * len(sources)
    errors = []

    def one(i, ip):
        path = os.path.join(keys.folder, "fresh-%d.pem" % i)
        n = i
        while n < total and time.time() - t0 < 240:
            cn = "%032x" % (int.from_bytes(os.urandom(16), "big"))
            tls, _ = keys.cert_file(cn, path)
            try:
                w = Wire(ns_b, ip, a.ip, tls=tls, timeout=20)
                try:
                    w.hello(cn, "Fresh")
                finally:
                    w.close()
                done[i] += 1
                n += len(sources)
            except (OSError, EOFError, ValueError) as e:
                # Over the address's handshake rate: closed before the key
                # exchange. Try the same name again a little later.
                refused[i] += 1
                if refused[i] > 100000:
                    errors.append(repr(e))
                    return
                time.sleep(0.02)

    run_threads(sources, one)
    took = time.time() - t0
    io1 = proc_io(a)
    after_pins = pins(a)
    wrote = io1["wchar"] - io0["wchar"]
    disk = io1["write_bytes"] - io0["write_bytes"]
    print("   figure: %d certificates shown in %.1f s (%d refusals over the handshake rate); pins %d -> %d; "
          "written %.1f MiB (%.1f MiB to disk)" % (sum(done), took, sum(refused), len(before_pins), len(after_pins),
                                                  wrote / MiB, disk / MiB), flush=True)
    check(sum(done) >= total, "every certificate was shown (%d)" % sum(done))
    check(after_pins == before_pins, "no client certificate left a pin (%d -> %d)" % (len(before_pins),
                                                                                      len(after_pins)))
    check(wrote < 64 * MiB, "bytes written stay bounded (%.1f MiB)" % (wrote / MiB))
    check(a.proc.poll() is None, "Alpha survives")


def section_flood(a, b, ea, ns_b, sources, src, seconds=10.0):
    print("== TLS handshake flood from %d addresses" % len(sources), flush=True)
    a.post("/config/receive-confirm", {"enabled": False})
    path = os.path.join(src, "during-flood.bin")
    write_file(path, os.urandom(1 << 20) * 64)
    ok = [0] * len(sources)
    stop = threading.Event()

    def flood(i, ip):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def dial():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((ip, 0))
            s.settimeout(5)
            s.connect((a.ip, 53317))
            return s

        while not stop.is_set():
            try:
                s = ctx.wrap_socket(in_netns(ns_b, dial))
                ok[i] += 1
                s.close()
            except (OSError, ssl.SSLError):
                time.sleep(0.01)

    cpu0, t0 = cpu_seconds(a), time.time()
    threads = [threading.Thread(target=flood, args=(i, ip)) for i, ip in enumerate(sources)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    sid = send_local(b, a.ip, [path])
    end = ea.wait_for(ended(sid, "receive"), 60)
    sent_at = time.time() - t0
    left = seconds - (time.time() - t0)
    if left > 0:
        time.sleep(left)
    stop.set()
    for t in threads:
        t.join()
    took = time.time() - t0
    cpu = cpu_seconds(a) - cpu0
    most = max(ok)
    allowed = HANDSHAKE_BURST + HANDSHAKE_RATE * took
    print("   figure: %.1f s flood: %d handshakes (%.0f/s), at most %d from one address (admission allows %.0f); "
          "Alpha used %.2f cores; Beta's 64 MiB send ended after %.1f s" % (
              took, sum(ok), sum(ok) / took, most, allowed, cpu / took, sent_at), flush=True)
    check(end is not None and end["type"] == "session_completed", "Beta's send completes during the flood: %r" % end)
    check(most <= allowed * 1.2 + 2, "handshakes per address stay within the admission rate (%d)" % most)
    os.unlink(path)


def section_names(a, b, ea, src):
    print("== long names and files named like part files", flush=True)
    a.post("/config/receive-confirm", {"enabled": False})
    cases = []
    for n in (250, 255):
        name = "L" * (n - 4) + ".bin"
        write_file(os.path.join(src, name), os.urandom(2 * MiB))
        cases.append(name)
    for name in cases:
        sid = send_local(b, a.ip, [os.path.join(src, name)])
        end = ea.wait_for(ended(sid, "receive"), 30)
        got = os.path.join(a.downloads, name)
        print("   figure: a %d-byte name: %s" % (len(name.encode()), end and (end["type"] + " " + end.get(
            "message", ""))), flush=True)
        check(end is not None and end["type"] == "session_completed" and os.path.exists(got) and
              nsapi.file_digest(got) == nsapi.file_digest(os.path.join(src, name)),
              "a %d-byte name is received whole" % len(name.encode()))
    for name, body in (("doc.txt.part", b"a file that ends in .part"), ("doc.txt", b"the document")):
        write_file(os.path.join(src, name), body)
        sid = send_local(b, a.ip, [os.path.join(src, name)])
        end = ea.wait_for(ended(sid, "receive"), 30)
        check(end is not None and end["type"] == "session_completed", "%s received: %r" % (name, end))
    kept = os.path.join(a.downloads, "doc.txt.part")
    print("   figure: after doc.txt arrived: doc.txt.part %s, doc.txt %s" % (
        "kept" if os.path.exists(kept) else "gone", "present" if os.path.exists(
            os.path.join(a.downloads, "doc.txt")) else "missing"), flush=True)
    check(os.path.exists(kept) and open(kept, "rb").read() == b"a file that ends in .part",
          "a received doc.txt.part stays itself when doc.txt arrives")
    check(open(os.path.join(a.downloads, "doc.txt"), "rb").read() == b"the document", "doc.txt lands as itself")


def run(binary, script):
    with nsapi.Testbed(script, "drvtru", "drovel-trust-") as bed:
        pair, root = bed.pair, bed.root
        ns_b = pair.ns("b")
        base = pair.ip("b").rsplit(".", 1)[0]
        evil, harmless = base + ".3", base + ".5"
        flooders = [base + ".%d" % (10 + i) for i in range(FLOOD_SOURCES)]
        pair.add_addresses("b", [evil, harmless] + flooders)
        a = bed.daemon("a", binary, "Alpha", {"DROVEL_RECEIVE_CONFIRM": "1"})
        b = bed.daemon("b", binary, "Beta")
        if not bed.ready():
            return
        ea, eb = bed.events(a), bed.events(b)
        _, self_b = b.get("/self")
        src = os.path.join(root, "src")
        os.makedirs(src)
        keydir = os.path.join(root, "keys")
        os.makedirs(keydir)
        keys = Keys(keydir, "hostile")
        check(wait_until(lambda: listed(a, self_b["DeviceID"]), 30) is not None, "Alpha hears Beta")
        sections = [
            lambda: section_squat(a, b, ea, ns_b, evil, self_b, src, keys),
            lambda: section_replay(a, ns_b, harmless, evil, keys),
            lambda: section_hijack(pair, a, b, ea, ns_b, evil, self_b, src, keys),
            lambda: section_exhaustion(a, ns_b, flooders, keys),
            lambda: section_flood(a, b, ea, ns_b, flooders, src),
            lambda: section_names(a, b, ea, src),
        ]
        nsapi.run_sections(sections)
        bed.check_alive()


if __name__ == "__main__":
    nsapi.main(run)
