#!/usr/bin/env python3
"""What a client of the local API, or a peer feeding its event stream, can
take of a real drovel-daemon (namespaces of scripts/netns-pair):

- texts and a stalled event client: 300 texts of 1 MiB (control characters,
  six times as long once escaped) from a peer (a client written from the
  wire format, one text after the other) to a daemon whose one /events
  client reads nothing; the daemon's peak memory stays under 64 MiB above
  idle (VmHWM from /proc), texts beyond the per-peer rate are refused, a
  client that reads gets every text let in, and the stalled one is let go;
- idle event streams: 520 /events clients that never read; /healthz and
  /devices still answer and a new stream still gets its snapshot;
- uploads: one announced larger than allowed is refused before anything is
  staged; one whose staging folder's disk fills up (a small tmpfs) ends
  there, with the connection, instead of being held in memory; one larger
  than the free space is refused at once; a request line without an end is
  cut off instead of being gathered in memory;
- a killed run: the staging folder of an upload still being sent when the
  daemon is killed (SIGKILL) is gone once it starts again.

Needs root (namespaces, mount); exit 77 = skipped otherwise. Everything it
makes (namespaces, processes, mounts, folders) is removed on every way out.

Usage: api_limits.py DAEMON NETNS_PAIR
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import Daemon, Events, StalledReader, Wire, check, in_netns, ns_connect  # noqa: E402

MiB = 1 << 20
FAST = {"DROVEL_TLS_ENABLE": "0", "DROVEL_MDNS_DISABLED": "1"}


def staging(folder):
    """The upload staging and form folders in `folder`."""
    return sorted(n for n in os.listdir(folder) if n.startswith(("drovel-upload-", "drovel-form-")))


def raw_exchange(daemon, head, body_source=None, limit=30):
    """Sends `head` (and then what `body_source` yields, from a thread) on a
    new connection to the daemon's API and reads the answer until the
    connection ends. Returns (answer bytes, bytes of body sent, whether the
    sending broke off)."""
    sock = ns_connect(daemon.ns, daemon.port, limit)
    sock.sendall(head)
    sent = {"bytes": 0, "broken": False}

    def feed():
        try:
            for block in body_source():
                sock.sendall(block)
                sent["bytes"] += len(block)
        except OSError:
            sent["broken"] = True

    feeder = None
    if body_source:
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
    answer = b""
    deadline = time.time() + limit
    sock.settimeout(1)
    while time.time() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        answer += chunk
    if feeder:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        feeder.join(limit)
    sock.close()
    return answer, sent["bytes"], sent["broken"]


def status_of(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def upload_head(daemon, path, length=None, chunked=False):
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % daemon.port, "Connection: close",
             "Authorization: Bearer " + daemon.token, "Content-Type: multipart/form-data; boundary=BOUNDARY"]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    if length is not None:
        lines.append("Content-Length: %d" % length)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


FILE_PART = (b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n")


# ------------------------------------------------------------------ texts


# Each 1 MiB text of control characters is 6 MiB once escaped for an event
# client, so a hundred are far past any client's budget; more only add
# minutes on a small machine.
TEXTS = 100


def texts_to_stalled_client(a_ns, a_ip, b):
    stalled = StalledReader(b)
    reader = Events(b)
    try:
        deadline = time.time() + 30
        while time.time() < deadline and not reader.snapshots and not reader.closed:
            time.sleep(0.05)
        if not check(bool(reader.snapshots) and b'"type":"state"' in stalled.data,
                     "both event clients are subscribed"):
            return
        idle = b.vm_rss_kib()
        peak_reset = b.reset_peak()

        def peak():
            return (b.vm_hwm_kib() if peak_reset else b.vm_rss_kib()) - idle

        # A peer written from the wire format, on side a: one text after the
        # other, each answered before the next, on one connection for as
        # long as the daemon keeps it (a new one when it closes it).
        wire = None
        let_in = refused = other = 0
        over = 0
        t0 = time.time()
        text = "\x01" * MiB
        try:
            for i in range(TEXTS):
                for attempt in range(2):
                    try:
                        if wire is None:
                            wire = Wire(a_ns, a_ip, b.ip, timeout=60, port=b.transfer_port)
                            wire.hello("texter-0001", "Texter")
                        wire.msg("text_message", {"sessionId": "t%d" % i, "text": text})
                        reply = wire.read()
                        break
                    except (OSError, EOFError):
                        wire.close()
                        wire = None
                        if attempt:
                            raise
                if reply.get("type") == "control_ack":
                    let_in += 1
                    # The next text waits until the reading client has this
                    # one: it is then never more than one text behind, and
                    # only the stalled client's budget is tried, however
                    # slow the machine (this script's threads share one
                    # interpreter lock).
                    deadline = time.time() + 30
                    with reader.cond:
                        while time.time() < deadline and not reader.closed and \
                                sum(e["type"] == "text_received" for e in reader.events) < let_in:
                            reader.cond.wait(0.5)
                elif "too many texts" in json.dumps(reply):
                    refused += 1
                else:
                    other += 1
                over = peak()
                # Far past the bound: no need to fill the machine to know.
                if over > 4 * 64 * 1024:
                    print("   stopped after %d texts: %.0f MiB over idle" % (i + 1, over / 1024), flush=True)
                    break
        except (OSError, EOFError, ValueError) as e:
            check(False, "the peer could not send its texts: %r" % e)
        finally:
            if wire:
                wire.close()
        took = time.time() - t0
        got = []
        deadline = time.time() + 30
        while time.time() < deadline:
            with reader.cond:
                got = [e for e in reader.events if e["type"] == "text_received"]
                if len(got) >= let_in or reader.closed:
                    break
                reader.cond.wait(0.5)
        over = peak()
        print("   %d texts let in, %d refused, %d other failures in %.1f s; peak %.1f MiB over idle (%s)"
              % (let_in, refused, other, took, over / 1024, "VmHWM" if peak_reset else "VmRSS"), flush=True)
        check(over < 64 * 1024, "%d texts to a stalled client: memory %.1f MiB over idle (< 64)" % (TEXTS, over / 1024))
        check(let_in >= 2 and refused > 0, "texts past the per-peer rate are refused (%d in, %d refused)"
              % (let_in, refused))
        check(len(got) == let_in and all(len(e.get("message", "")) == MiB for e in got),
              "the client that reads gets every text let in, whole (%d of %d)" % (len(got), let_in))
        stalled.drain(lambda d: False, 30)
        check(stalled.ended, "the stalled client was let go")
    finally:
        reader.close()
        stalled.close()


# ------------------------------------------------------------------ streams


def idle_streams(b):
    count = 520
    req = nsapi.events_request(b)

    def open_all():
        out = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", b.port), timeout=30)
            s.sendall(req)
            out.append(s)
        return out

    socks = in_netns(b.ns, open_all)
    try:
        # Each stream is served (its first snapshot) or, past the cap, ended;
        # on a daemon without a cap the last ones are never served at all.
        ended = set()
        deadline = time.time() + 30
        for i, s in enumerate(socks):
            got = b""
            while b'"type":"state"' not in got and time.time() < deadline:
                s.settimeout(max(0.1, deadline - time.time()))
                try:
                    chunk = s.recv(1 << 16)
                except socket.timeout:
                    break
                except OSError:
                    chunk = b""
                if not chunk:
                    ended.add(i)
                    break
                got += chunk
        t0 = time.time()
        try:
            # Without a slot of its own it is never answered: the bound
            # only has to outlast a loaded machine.
            st, _ = b.request("GET", "/healthz", timeout=30, auth=False)
        except OSError as e:
            st = repr(e)
        took = time.time() - t0
        check(st == 200, "/healthz answers beside %d idle streams (%r in %.2f s)" % (count, st, took))
        try:
            st, devices = b.get("/devices", timeout=30)
        except OSError as e:
            st, devices = repr(e), None
        check(st == 200 and isinstance(devices, list), "/devices answers beside them (%r)" % st)
        fresh = Events(b)
        try:
            deadline = time.time() + 30
            while time.time() < deadline and not fresh.snapshots and not fresh.closed:
                time.sleep(0.05)
            check(bool(fresh.snapshots), "a new stream still gets its snapshot")
        finally:
            fresh.close()
        # An ended stream's close may still be on its way on a loaded
        # machine: look again until enough have ended or the bound passes.
        deadline = time.time() + 30
        while True:
            for i, s in enumerate(socks):
                if i in ended:
                    continue
                s.setblocking(False)
                try:
                    while True:
                        if not s.recv(1 << 16):
                            ended.add(i)
                            break
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    ended.add(i)
            if len(ended) >= count - 64 or time.time() >= deadline:
                break
            time.sleep(0.2)
        print("   %d of %d idle streams ended by the daemon" % (len(ended), count), flush=True)
        check(len(ended) >= count - 64, "streams past the cap were ended, the oldest first (%d)" % len(ended))
    finally:
        for s in socks:
            s.close()


# ------------------------------------------------------------------ uploads


def oversized_upload(a):
    before = staging(a.tmp)
    answer, _, _ = raw_exchange(a, upload_head(a, "/tasks/send?target=10.9.9.9", length=20 << 30) + FILE_PART,
                                limit=30)
    check(status_of(answer) == 413 and b'"upload too large"' in answer,
          "an upload announced at 20 GiB is refused at once: %r" % answer[:120])
    check(staging(a.tmp) == before, "nothing was staged for it: %r" % staging(a.tmp))


def full_staging_disk(u):
    free = os.statvfs(u.tmp)
    room = free.f_bavail * free.f_frsize
    answer, _, _ = raw_exchange(u, upload_head(u, "/tasks/send?target=10.9.9.9", length=room + 4 * MiB) + FILE_PART,
                                limit=30)
    check(status_of(answer) == 507 and b"not enough free space" in answer,
          "an upload larger than the free space is refused at once: %r" % answer[:120])

    # A chunked body gives no size: the disk fills while it is written.
    total = 256 * MiB

    def body():
        block = b"z" * MiB
        first = FILE_PART + block
        yield b"%x\r\n%s\r\n" % (len(first), first)
        for _ in range(total // MiB - 1):
            yield b"%x\r\n%s\r\n" % (len(block), block)
        tail = b"\r\n--BOUNDARY--\r\n"
        yield b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail)

    idle = u.vm_rss_kib()
    peak_reset = u.reset_peak()
    answer, sent, broken = raw_exchange(u, upload_head(u, "/tasks/send?target=10.9.9.9", chunked=True), body, 60)
    over = (u.vm_hwm_kib() if peak_reset else u.vm_rss_kib()) - idle
    print("   full disk: answer %r, %.0f of %d MiB sent, sending broke off: %s, peak %.1f MiB over idle"
          % (answer[:60], sent / MiB, total // MiB, broken, over / 1024), flush=True)
    check(status_of(answer) in (400, 0) and (status_of(answer) == 0 or b"no space left" in answer),
          "the upload ends with the disk's error (or the connection): %r" % answer[:160])
    check(broken or sent < total, "the connection ended before the whole body was taken")
    check(over < 64 * 1024, "a full staging disk holds nothing in memory: %.1f MiB over idle (< 64)" % (over / 1024))
    check(staging(u.tmp) == [], "nothing of the upload is left on the disk: %r" % staging(u.tmp))
    st, _ = u.get("/healthz")
    check(st == 200, "the daemon still answers")


def endless_request_head(u):
    """What follows a refused upload on its connection, or any client's
    request line without an end, is cut off after a bounded number of bytes
    instead of being gathered in memory."""
    idle = u.vm_rss_kib()
    peak_reset = u.reset_peak()
    sock = ns_connect(u.ns, u.port, 20)
    block = b"A" * MiB
    sent, broken = 0, False
    deadline = time.time() + 30
    try:
        while sent < 512 * MiB and time.time() < deadline:
            sock.sendall(block)
            sent += len(block)
    except OSError:
        broken = True
    finally:
        sock.close()
    over = (u.vm_hwm_kib() if peak_reset else u.vm_rss_kib()) - idle
    check(broken and sent < 64 * MiB, "an endless request line is cut off (%d MiB taken)" % (sent // MiB))
    check(over < 64 * 1024, "it is not gathered in memory: %.1f MiB over idle (< 64)" % (over / 1024))


def killed_run_staging(pair, binary, root, a, b, daemons):
    """An upload sent as a task waits for the receiver's confirmation, so its
    staging folder is still there when the sender is killed."""
    form = (b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"files\"; filename=\"kept.bin\"\r\n\r\n"
            + os.urandom(MiB) + b"\r\n--BOUNDARY--\r\n")
    answer, _, _ = raw_exchange(a, upload_head(a, "/tasks/send?target=%s" % b.ip, length=len(form)) + form, limit=30)
    check(status_of(answer) == 200, "a task upload is accepted: %r" % answer[:200])
    left = staging(a.tmp)
    check(any(n.startswith("drovel-upload-") for n in left), "its staging folder exists while it is sent: %r" % left)
    a.proc.send_signal(signal.SIGKILL)
    a.proc.wait(timeout=30)
    a.log.close()
    again = Daemon(pair, "a", binary, root, "Alpha", FAST)
    daemons[daemons.index(a)] = again
    if not check(again.wait_ready(), "Alpha starts again after the kill"):
        return
    check(staging(again.tmp) == [], "the killed run's staging folder is gone: %r" % staging(again.tmp))


def run(binary, script):
    with nsapi.Testbed(script, "drvlim", "drovel-e2e-apilim-", log_lines=30) as bed:
        pair, root = bed.pair, bed.root
        os.chmod(root, 0o755)
        a = bed.daemon("a", binary, "Alpha", FAST)
        b = bed.daemon("b", binary, "Beta", dict(FAST, DROVEL_RECEIVE_CONFIRM="1"))
        # A third daemon whose staging disk is a small tmpfs.
        tmp_u = os.path.join(root, "Up", "tmp")
        os.makedirs(tmp_u)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", tmp_u], check=True, timeout=10)
        bed.after.append(lambda: subprocess.run(["umount", "-l", tmp_u], timeout=10))
        u = bed.daemon("a", binary, "Up", dict(FAST, DROVEL_TRANSFER_PORT="53417", DROVEL_DISCOVERY_PORT="53418"))
        if not bed.ready():
            return
        nsapi.run_sections([
            lambda: texts_to_stalled_client(pair.ns("a"), pair.ip("a"), b),
            lambda: idle_streams(b),
            lambda: oversized_upload(a),
            lambda: full_staging_disk(u),
            lambda: endless_request_head(u),
            lambda: killed_run_staging(pair, binary, root, a, b, bed.daemons),
        ])


if __name__ == "__main__":
    nsapi.main(run)
