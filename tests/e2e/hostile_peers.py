#!/usr/bin/env python3
"""A receiving drovel-daemon (Alpha, namespace a) against a real sending
daemon (Beta, namespace b, its first address) and a hostile host that
speaks the wire protocol from Python (namespace b, a second and a third
address on the same cable: another computer on the LAN):

- many maximal manifests at once: the receiver's peak memory stays bounded;
- proven trust: Beta, trusted when its send was accepted, is not asked
  again; the hostile host claiming Beta's id is asked, over plain TCP, over
  TLS without a client certificate and over TLS with another certificate
  whose common name is Beta's id;
- side requests only from a session's own peer: the hostile host's pause,
  resume and cancel of Beta's running send are refused at both ends while
  Beta's own work; its clean-up of another peer's task leaves the part file,
  the owner's removes it;
- 300 silent connections from one address: at most 16 are held, they end
  within the absolute handshake deadline even when bytes trickle in, and
  Beta's send succeeds meanwhile;
- chunk data dripped below the minimum rate ends the connection.

Needs root for the namespaces; exit 77 = skipped otherwise. Everything it
makes is removed on every way out.

Usage: hostile_peers.py DAEMON NETNS_PAIR
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import Wire, check, ended, in_netns  # noqa: E402

PORT = 53317
MiB = 1 << 20


def entry(i, name, size):
    return {"fileId": i, "name": name, "size": size, "mimeType": "", "relativePath": name, "modifiedAt": 0,
            "kind": "file"}


def send_local(a, target_ip, paths):
    status, r = a.post("/tasks/send-local", {"target": target_ip, "paths": paths})
    check(status == 200 and r.get("ok") is True and r.get("sessionId"), "send-local accepted: %r" % r)
    return r.get("sessionId", "")


def pending_ids(d):
    status, items = d.get("/receive/pending")
    return {it.get("sessionId") for it in items} if status == 200 else set()


def wait_pending(d, sid, limit=60.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        if sid in pending_ids(d):
            return True
        time.sleep(0.05)
    return False


def decline_all(d):
    for sid in pending_ids(d):
        d.post("/receive/decline", {"sessionId": sid})


def section_memory(a, ns_b, evil, evil2):
    print("== 8 maximal manifests at once", flush=True)
    # About 15.5 MiB of tiny entries: the most one line may carry.
    entries, size, i = [], 0, 0
    while size < 15 * MiB + MiB // 2:
        e = json.dumps(entry(i + 1, "f%07d" % i, 1), separators=(",", ":"))
        entries.append(e)
        size += len(e) + 1
        i += 1
    body = ('{"type":"send_request","requestId":"","protocolVersion":"1.0","timestamp":0,"payload":'
            '{"sessionId":"%%s","files":[%s]}}\n' % ",".join(entries)).encode()
    print("   %d entries, %.1f MiB per line" % (i, len(body) / MiB), flush=True)
    before = a.vm_hwm_kib()
    results = []

    def one(n):
        try:
            w = Wire(ns_b, evil if n % 2 == 0 else evil2, a.ip, timeout=40)
            w.hello("mem-%d" % n)
            w.f.write(body.replace(b"%s", b"mem-session-%d" % n, 1))
            w.f.flush()
            # Held for the user's answer, refused, or the connection ended.
            try:
                results.append(w.read().get("type"))
            except (OSError, EOFError, ValueError) as e:
                results.append(type(e).__name__)
            w.close()
        except OSError as e:
            results.append("dial: %s" % e)

    threads = [threading.Thread(target=one, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    # The requests that got through wait for the user: answer them so the
    # writers finish.
    deadline = time.time() + 60
    while any(t.is_alive() for t in threads) and time.time() < deadline:
        time.sleep(1)
        decline_all(a)
    for t in threads:
        t.join(timeout=5)
    peak = a.vm_hwm_kib()
    print("   peak resident memory %d KiB before, %d KiB after; answers %r" % (before, peak, results), flush=True)
    check(a.proc.poll() is None, "receiver survives 8 maximal manifests")
    check(peak < 1536 * 1024, "receiver's peak resident memory stays under 1.5 GiB (%d KiB)" % peak)


def section_trust(a, b, ea, eb, ns_b, evil, self_b, src, keydir):
    print("== proven trust", flush=True)
    path = os.path.join(src, "trust1.txt")
    with open(path, "wb") as f:
        f.write(b"first contact")
    sid = send_local(b, a.ip, [path])
    check(wait_pending(a, sid), "Beta's first send is asked")
    status, r = a.post("/receive/accept", {"sessionId": sid, "trustDevice": True})
    check(status == 200, "accepted with trust")
    end = ea.wait_for(ended(sid, "receive"), 60)
    check(end is not None and end["type"] == "session_completed", "first send completes: %r" % end)

    path = os.path.join(src, "trust2.txt")
    with open(path, "wb") as f:
        f.write(b"trusted now")
    sid = send_local(b, a.ip, [path])
    asked = False
    deadline = time.time() + 60
    while time.time() < deadline and ea.wait_for(ended(sid, "receive"), 0.05) is None:
        asked = asked or sid in pending_ids(a)
    end = ea.wait_for(ended(sid, "receive"), 0.1)
    check(not asked and end is not None and end["type"] == "session_completed",
          "the trusted device's next send is not asked: asked=%r end=%r" % (asked, end))

    # Another certificate whose common name is Beta's id.
    cert, key = os.path.join(keydir, "c.pem"), os.path.join(keydir, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + self_b["DeviceID"]], check=True, capture_output=True,
                   timeout=60)
    for label, tls in (("plain", None), ("TLS without a client certificate", "nocert"),
                       ("TLS with another certificate", (cert, key))):
        w = Wire(ns_b, evil, a.ip, tls=tls)
        try:
            w.hello(self_b["DeviceID"], self_b["DeviceName"])
            spoof = "spoof-%d" % int(time.time() * 1e6)
            w.msg("send_request", {"sessionId": spoof, "files": [entry(1, "spoof.txt", 5)]}, spoof)
            check(wait_pending(a, spoof), "a peer claiming Beta's id over %s is asked" % label)
            a.post("/receive/decline", {"sessionId": spoof})
            reply = w.read()
            while reply["type"] == "send_request_pending":
                reply = w.read()
            check(reply["type"] == "send_response" and reply["payload"].get("accepted") is False,
                  "declined spoof over %s: %r" % (label, reply))
        finally:
            w.close()


def section_owner(a, b, ea, eb, ns_b, evil, self_a, self_b, src):
    print("== side requests only from the session's own peer", flush=True)
    a.post("/config/receive-confirm", {"enabled": False})
    path = os.path.join(src, "owned.bin")
    with open(path, "wb") as f:
        f.truncate(4 << 30)  # sparse
    sid = send_local(b, a.ip, [path])
    first = eb.wait_for(lambda e: e.get("sessionId") == sid and e["type"] == "session_progress"
                        and e.get("sentBytes", 0) > 0, 60)
    check(first is not None, "Beta's big send under way")
    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "paused"})
    check(status == 200, "the owner pauses")
    time.sleep(0.5)

    def side(dst, claimed, typ, payload):
        w = Wire(ns_b, evil, dst, tls="nocert")
        try:
            w.hello(claimed)
            w.msg(typ, payload)
            return w.read()
        finally:
            w.close()

    for dst, claimed, who in ((a.ip, self_b["DeviceID"], "receiver"), (b.ip, self_a["DeviceID"], "sender")):
        for typ in ("transfer_resume", "transfer_cancel"):
            reply = side(dst, claimed, typ, {"sessionId": sid, "reason": "hijack"})
            check(reply["type"] == "error" and reply["payload"].get("message") ==
                  "session control not found: " + sid, "third host's %s at the %s refused: %r" % (typ, who, reply))
    check(ea.wait_for(ended(sid), 0.5) is None and eb.wait_for(ended(sid), 0.01) is None,
          "the session still runs after the third host's requests")
    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "transferring"})
    check(status == 200, "the owner resumes")
    status, r = b.post("/tasks/state", {"sessionId": sid, "state": "cancelled"})
    check(status == 200, "the owner cancels")
    end = ea.wait_for(ended(sid, "receive"), 60)
    check(end is not None and end["type"] == "session_failed", "the owner's cancel ends the receive: %r" % end)
    os.unlink(path)

    # Clean-up: a task's part file is removed only at its own peer's request.
    owner_ip = b.ip
    w = Wire(ns_b, owner_ip, a.ip)
    w.hello("owner-device", "Owner")
    w.msg("send_request", {"sessionId": "cleanup-session", "taskId": "task-owned",
                           "files": [entry(1, "partial.bin", 2 * MiB)]}, "cleanup-session")
    reply = w.read()
    check(reply["type"] == "send_response" and reply["payload"].get("accepted"), "owner's send accepted")
    w.msg("file_chunk", {"fileId": 1, "offset": 0, "size": 2 * MiB})
    w.f.write(b"x" * MiB)
    w.f.flush()
    time.sleep(0.5)
    w.close()
    part = os.path.join(a.downloads, ".partial.bin.part")
    deadline = time.time() + 60
    while time.time() < deadline and not os.path.exists(part + ".meta.json"):
        time.sleep(0.05)
    time.sleep(0.5)
    check(os.path.exists(part), "an interrupted file leaves its part file")

    def cleanup(src_ip, claimed):
        c = Wire(ns_b, src_ip, a.ip)
        try:
            c.hello(claimed)
            c.msg("cleanup_request", {"taskId": "task-owned"})
            return c.read()
        finally:
            c.close()

    cleanup(evil, "owner-device")
    check(os.path.exists(part), "a third host's clean-up leaves another peer's part file")
    reply = cleanup(owner_ip, "owner-device")
    check(reply["type"] == "control_ack" and reply["payload"].get("accepted") and not os.path.exists(part),
          "the owner's clean-up removes it: %r" % reply)


def section_caps(a, b, ea, ns_b, evil, src):
    print("== 300 silent connections from one address", flush=True)
    a.post("/config/receive-confirm", {"enabled": False})
    socks = []

    def dial_all():
        for _ in range(300):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((evil, 0))
            s.settimeout(30)
            s.connect((a.ip, PORT))
            socks.append(s)

    t0 = time.time()
    in_netns(ns_b, dial_all)

    def still_held():
        held = []
        for s in socks:
            s.setblocking(False)
            try:
                data = s.recv(1)
                if data:
                    held.append(s)
            except BlockingIOError:
                held.append(s)
            except OSError:
                pass
        return held

    # The connections over the cap are closed as they are accepted: a
    # loaded receiver may take a moment over all 300.
    held = still_held()
    deadline = time.time() + 30
    while len(held) > 16 and time.time() < deadline:
        time.sleep(0.2)
        held = still_held()
    print("   connections held: %d of %d" % (len(held), len(socks)), flush=True)
    check(len(held) <= 16, "at most 16 connections from one address are held (%d)" % len(held))

    path = os.path.join(src, "meanwhile.txt")
    with open(path, "wb") as f:
        f.write(b"another peer still gets through")
    sid = send_local(b, a.ip, [path])
    end = ea.wait_for(ended(sid, "receive"), 60)
    check(end is not None and end["type"] == "session_completed", "another peer's send succeeds: %r" % end)

    # Bytes trickling in before the handshake do not extend its deadline.
    closed_at = {}
    while len(closed_at) < len(held) and time.time() - t0 < 60:
        for s in held:
            if s in closed_at:
                continue
            try:
                s.send(b"{")
                if s.recv(1) == b"":
                    closed_at[s] = time.time() - t0
            except BlockingIOError:
                pass
            except OSError:
                closed_at[s] = time.time() - t0
        time.sleep(0.5)
    last = max(closed_at.values()) if closed_at else None
    print("   held connections closed after at most %s s" % (None if last is None else round(last, 1)), flush=True)
    # The deadline is 10 s; trickled bytes that extended it would keep them
    # open for as long as they trickle.
    check(len(closed_at) == len(held) and last is not None and last < 40,
          "connections that never finish their handshake end within the deadline (%r)" % last)
    for s in socks:
        s.close()


def section_drip(a, ea, ns_b, evil):
    print("== chunk data dripped below the minimum rate", flush=True)
    a.post("/config/receive-confirm", {"enabled": False})
    w = Wire(ns_b, evil, a.ip, timeout=40)
    w.hello("dripper")
    w.msg("send_request", {"sessionId": "drip-session", "files": [entry(1, "drip.bin", MiB)]}, "drip-session")
    reply = w.read()
    check(reply["type"] == "send_response" and reply["payload"].get("accepted"), "drip send accepted")
    w.msg("file_chunk", {"fileId": 1, "offset": 0, "size": MiB})
    t0 = time.time()
    ended_after = None
    while time.time() - t0 < 60:
        try:
            w.sock.send(b"d")
        except OSError:
            ended_after = time.time() - t0
            break
        w.sock.settimeout(0.5)
        try:
            if w.sock.recv(4096) == b"":
                ended_after = time.time() - t0
                break
        except socket.timeout:
            pass
        except OSError:
            ended_after = time.time() - t0
            break
    w.close()
    print("   drip connection ended after %s s" % (None if ended_after is None else round(ended_after, 1)),
          flush=True)
    check(ended_after is not None and ended_after < 40, "a dripping sender is cut off (%r)" % ended_after)
    fail = ea.wait_for(lambda e: e.get("sessionId") == "drip-session" and e["type"] == "session_failed", 60)
    check(fail is not None and "too slow" in fail.get("message", ""), "the session fails as too slow: %r" % fail)


def run(binary, script):
    with nsapi.Testbed(script, "drvhst", "drovel-hostile-") as bed:
        pair, root = bed.pair, bed.root
        ns_b = pair.ns("b")
        base = pair.ip("b").rsplit(".", 1)[0]
        evil, evil2 = base + ".3", base + ".4"
        pair.add_addresses("b", [evil, evil2])
        a = bed.daemon("a", binary, "Alpha", {"DROVEL_RECEIVE_CONFIRM": "1", "DROVEL_CHUNK_RATE_WINDOW_SEC": "3"})
        b = bed.daemon("b", binary, "Beta")
        if not bed.ready():
            return
        ea, eb = bed.events(a), bed.events(b)
        _, self_a = a.get("/self")
        _, self_b = b.get("/self")
        src = os.path.join(root, "src")
        os.makedirs(src)
        keydir = os.path.join(root, "keys")
        os.makedirs(keydir)
        sections = [
            lambda: section_memory(a, ns_b, evil, evil2),
            lambda: section_trust(a, b, ea, eb, ns_b, evil, self_b, src, keydir),
            lambda: section_owner(a, b, ea, eb, ns_b, evil, self_a, self_b, src),
            lambda: section_caps(a, b, ea, ns_b, evil, src),
            lambda: section_drip(a, ea, ns_b, evil2),
        ]
        nsapi.run_sections(sections)
        bed.check_alive()


if __name__ == "__main__":
    nsapi.main(run)
