"""Event-stream clients of the black-box tests: a reader of a daemon's
/events stream inside its namespace, and one that connects and then stops
reading, to show the daemon drops a stalled client.
"""
import json
import socket
import threading
import time

from nspair import in_netns, ns_connect


def events_request(daemon):
    """The bytes of a GET /events with the daemon's secret."""
    return ("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
            % (daemon.port, daemon.token)).encode()


class Events:
    """Follows one daemon's /events stream on a thread and keeps every
    transfer event and the latest state snapshot."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.sock = ns_connect(daemon.ns, daemon.port, 300)
        self.sock.sendall(events_request(daemon))
        self.events = []
        self.snapshots = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _body_lines(f):
        """The body's lines, its chunked framing taken off: the daemon may
        send a long message in several chunks."""
        chunked = False
        while True:  # status line and headers
            line = f.readline()
            if not line:
                return
            if line in (b"\r\n", b"\n"):
                break
            if line.lower().startswith(b"transfer-encoding:") and b"chunked" in line.lower():
                chunked = True
        if not chunked:
            yield from iter(f.readline, b"")
            return
        pending = b""
        while True:
            size_line = f.readline()
            if not size_line:
                return
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                return
            data = f.read(size)
            f.readline()  # the chunk's CRLF
            if len(data) < size:
                return
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                yield line + b"\n"

    def _run(self):
        f = self.sock.makefile("rb")
        try:
            for line in self._body_lines(f):
                if not line.startswith(b"data: "):
                    continue
                msg = json.loads(line[6:])
                with self.cond:
                    if msg.get("type") == "transfer_event":
                        self.events.append(msg["event"])
                    elif msg.get("type") == "state":
                        self.snapshots.append(msg)
                    self.cond.notify_all()
        except (OSError, ValueError):
            return
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def wait_for(self, pred, limit=60.0):
        """The first event that satisfies pred, or None after `limit` s."""
        deadline = time.time() + limit
        with self.cond:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                left = deadline - time.time()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def session(self, sid, types=None):
        with self.cond:
            return [e for e in self.events if e.get("sessionId") == sid and (types is None or e["type"] in types)]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class StalledReader:
    """An /events client that reads nothing after the first snapshot until
    `drain` is called: its receive buffer is tiny, so the daemon's writes to
    it stall at once."""

    def __init__(self, daemon):
        def connect():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", daemon.port))
            return s

        self.sock = in_netns(daemon.ns, connect)
        self.sock.sendall(events_request(daemon))
        self.data = bytearray()
        self.ended = False
        # The first snapshot: the client is subscribed from here on.
        while b'"type":"state"' not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.data += chunk

    def drain(self, done, limit):
        """Reads until done(data) holds, the stream ends (`ended` is then
        True) or `limit` seconds pass."""
        deadline = time.time() + limit
        self.sock.settimeout(0.5)
        while time.time() < deadline and not done(self.data):
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                break
            self.data += chunk

    def events(self):
        out = []
        for line in bytes(self.data).split(b"\n"):
            if line.startswith(b"data: "):
                try:
                    msg = json.loads(line[6:])
                except ValueError:
                    continue  # the last line may be cut off
                if msg.get("type") == "transfer_event":
                    out.append(msg["event"])
        return out

    def close(self):
        self.sock.close()
