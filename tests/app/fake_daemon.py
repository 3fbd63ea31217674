#!/usr/bin/env python3
"""A scripted stand-in for drovel-daemon's local API, for app tests.

It honours the daemon's start contract: no arguments; DROVEL_DEBUG_PORT is
the preferred port (0 = any free port; a busy port falls back to a free
one); a new secret goes to "api_token" in the application-data folder
(DROVEL_APP_DATA_DIR, else the daemon's rule) before the bound port and
the process id go, on two lines, to the file named by DROVEL_PORT_FILE;
"/healthz", "/config" (from the DROVEL_* variables, as the daemon reports
them) and "/shutdown" (answer, then 100 ms later the server closes, and the
process exits 0 after "stopDuration" seconds). With DROVEL_FAKE_REQUIRE_TOKEN
set, every path but "/healthz" answers 401 unless the request carries the
secret as "Authorization: Bearer"; otherwise the header is only logged.
It never broadcasts: it only listens on 127.0.0.1.

Scripting (both optional):
  DROVEL_FAKE_CONTROL  a JSON file, read again at every request:
    {"routes": {"POST /receive/decline": [ANSWER, ANSWER, ...], "/sessions": ANSWER},
     "startDelay": s, "stopDuration": s, "ignoreShutdown": bool, "exitAfter": s, "exitCode": n}
    A route key is "METHOD /path" or "/path" (any method). A list is used in
    order, its last answer repeating. ANSWER:
      {"status": 200, "body": JSON | "raw": "text", "delay": s,
       "silent": true        never answer (until the client goes away),
       "cut": true           headers and half the body, then close,
       "size": n             a JSON string body of n bytes, sent in chunks,
       "redirect": "/path"   302 to that path on this server,
       "stream": {"lines": [LINE, ...], "follow": true}
                             an event stream (text/event-stream, no length,
                             the body ends when the connection closes): the
                             lines, then, with "follow" (the default), every
                             line appended to DROVEL_FAKE_STREAM after the
                             request arrived, until a line "#end" (the
                             stream ends) or the client goes away}
    A LINE is sent with "\n" after it, or, written "#hex:" and hex digits,
    as exactly those bytes (for CRLF endings, broken UTF-8, split lines).
  DROVEL_FAKE_LOG      one JSON line per request: method, target, path,
                       query, headers, body (text).
  DROVEL_FAKE_STREAM   the file that "follow" streams read new lines from.
  DROVEL_FAKE_TLS_DIR  serve HTTPS instead: a certificate for 127.0.0.1
                       (cert.pem, key.pem) is made there with openssl when
                       missing, before the port file is written.
Answers may also redirect anywhere: {"location": URL} (302).
"""
import json
import os
import select
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

START_MS = int(time.time() * 1000)
TOKEN = os.urandom(32).hex()
COUNTERS = {}
LOCK = threading.Lock()


def env(name, default=""):
    return os.environ.get(name, default)


LAST_CONTROL = [None]


def control():
    """The current script; answer lists start again when it changes."""
    path = env("DROVEL_FAKE_CONTROL")
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return {}
    with LOCK:
        if text != LAST_CONTROL[0]:
            LAST_CONTROL[0] = text
            COUNTERS.clear()
    try:
        return json.loads(text)
    except ValueError:
        return {}


def host_bool(name, default):
    v = env(name).strip().lower()
    if v in ("1", "true", "yes", "on"):
        return True
    if v in ("0", "false", "no", "off"):
        return False
    return default


def log_request(entry):
    path = env("DROVEL_FAKE_LOG")
    if not path:
        return
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-drovel"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            try:
                self.request.do_handshake()
            except (OSError, ssl.SSLError):
                # A client that refused the certificate; nothing to serve.
                self.request.close()
                raise
            self.request.settimeout(None)
        super().setup()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parsed = urllib.parse.urlsplit(self.path)
        log_request({
            "method": self.command,
            "target": self.path,
            "path": parsed.path,
            "query": parsed.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        answer = self.scripted(parsed.path)
        if (answer is None and env("DROVEL_FAKE_REQUIRE_TOKEN") and parsed.path != "/healthz"
                and self.headers.get("Authorization") != "Bearer " + TOKEN):
            answer = {"status": 401, "body": {"error": "unauthorized"}}
        if answer is None:
            answer = self.default_answer(parsed.path)
        self.send(answer)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def scripted(self, path):
        routes = control().get("routes", {})
        for key in (self.command + " " + path, path):
            if key in routes:
                answers = routes[key]
                if isinstance(answers, dict):
                    return answers
                with LOCK:
                    n = COUNTERS.get(key, 0)
                    COUNTERS[key] = n + 1
                return answers[min(n, len(answers) - 1)]
        return None

    def default_answer(self, path):
        if path == "/healthz":
            return {"body": {"startedAt": START_MS, "status": "ok"}}
        if path == "/config":
            name = env("DROVEL_DEVICE_NAME") or "Drovel"
            return {"body": {
                "conflictStrategy": env("DROVEL_CONFLICT_STRATEGY") or "rename",
                "debugPort": int(env("DROVEL_DEBUG_PORT", "53319") or 53319),
                "deviceName": name,
                "downloadDir": env("DROVEL_DOWNLOAD_DIR") or "downloads",
                "integrityCheckEnabled": host_bool("DROVEL_FILE_HASH_ENABLE", False),
                "receiveConfirm": host_bool("DROVEL_RECEIVE_CONFIRM", False),
                "tlsEncryptionEnabled": host_bool("DROVEL_TLS_ENABLE", True),
            }}
        if path == "/shutdown" and self.command == "POST":
            if not control().get("ignoreShutdown"):
                threading.Thread(target=shut_down, args=(self.server,), daemon=True).start()
            return {"body": {"ok": True}}
        if path == "/sessions":
            return {"body": []}
        return {"body": {"ok": True}}

    def send(self, a):
        if a.get("delay"):
            time.sleep(float(a["delay"]))
        if a.get("silent"):
            self.wait_for_client_to_leave()
            return
        status = int(a.get("status", 200))
        if "redirect" in a or "location" in a:
            scheme = "https" if env("DROVEL_FAKE_TLS_DIR") else "http"
            location = a.get("location") or "%s://127.0.0.1:%d%s" % (scheme, self.server.server_port, a["redirect"])
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "stream" in a:
            self.stream(a["stream"], status)
            return
        if "size" in a:
            n = int(a["size"])
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"x" * 65536
            sent = 0
            try:
                self.wfile.write(b'"')
                sent = 1
                while sent < n - 1:
                    part = chunk[:min(len(chunk), n - 1 - sent)]
                    self.wfile.write(part)
                    sent += len(part)
                self.wfile.write(b'"')
            except OSError:
                pass
            return
        if "raw" in a:
            data = a["raw"].encode("utf-8")
        else:
            data = (json.dumps(a.get("body"), separators=(",", ":")) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if a.get("cut"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(data)

    def stream(self, spec, status):
        feed = env("DROVEL_FAKE_STREAM")
        try:
            pos = os.path.getsize(feed) if feed else 0
        except OSError:
            pos = 0
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for line in spec.get("lines", []):
                self.wfile.write(stream_bytes(line))
            self.wfile.flush()
            if not spec.get("follow", True) or not feed:
                return
            pending = b""
            while True:
                if self.client_left(0.01):
                    return
                try:
                    with open(feed, "rb") as f:
                        f.seek(pos)
                        data = f.read()
                except OSError:
                    data = b""
                pos += len(data)
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode("utf-8", "replace")
                    if text == "#end":
                        return
                    self.wfile.write(stream_bytes(text))
                self.wfile.flush()
        except OSError:
            return

    def client_left(self, timeout):
        r, _, _ = select.select([self.connection], [], [], timeout)
        if not r:
            return False
        try:
            return not self.connection.recv(1, 0x40 | 0x2)  # MSG_DONTWAIT | MSG_PEEK
        except BlockingIOError:
            return False
        except OSError:
            return True

    def wait_for_client_to_leave(self):
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.connection], [], [], 0.1)
            if r:
                try:
                    if not self.connection.recv(1, 0x40):  # MSG_DONTWAIT
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
        self.close_connection = True


def stream_bytes(line):
    if line.startswith("#hex:"):
        return bytes.fromhex(line[5:])
    return line.encode("utf-8") + b"\n"


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away (time-outs, cut answers) is expected.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def loopback_certificate(folder):
    """cert.pem and key.pem for 127.0.0.1 in folder, made when missing."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def shut_down(server):
    time.sleep(0.1)
    server.shutdown()
    server.server_close()
    time.sleep(float(control().get("stopDuration", 0)))
    os._exit(int(control().get("exitCode", 0)))


def app_data_dir():
    """The daemon's rule for its application-data folder."""
    own = env("DROVEL_APP_DATA_DIR")
    if own:
        return own
    home = env("HOME")
    if not home:
        return ".drovel"
    for name in ("APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME"):
        if env(name):
            return os.path.join(env(name), "Drovel")
    return os.path.join(home, "AppData", "Roaming", "Drovel")


def write_token():
    folder = app_data_dir()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "api_token")
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(TOKEN)
    os.replace(tmp, path)


def end_with_folder(folder):
    # Started from a Windows test under Wine, this process cannot be killed
    # by its starter: it ends when the starter removes its folder, and
    # after ten minutes in any case.
    deadline = time.monotonic() + 600
    while os.path.isdir(folder) and time.monotonic() < deadline:
        time.sleep(0.2)
    os._exit(0)


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    stop_with = env("DROVEL_FAKE_STOP_WITH")
    if stop_with:
        threading.Thread(target=end_with_folder, args=(stop_with,), daemon=True).start()
    c = control()
    if c.get("exitAfter") is not None:
        def later():
            time.sleep(float(c["exitAfter"]))
            os._exit(int(c.get("exitCode", 1)))
        threading.Thread(target=later, daemon=True).start()
    if c.get("startDelay"):
        time.sleep(float(c["startDelay"]))
    try:
        preferred = int(env("DROVEL_DEBUG_PORT", "53319"))
    except ValueError:
        preferred = 53319
    try:
        server = Server(("127.0.0.1", preferred), Handler)
    except OSError:
        print("preferred debug port busy, falling back to ephemeral", flush=True)
        server = Server(("127.0.0.1", 0), Handler)
    tls_dir = env("DROVEL_FAKE_TLS_DIR")
    if tls_dir:
        cert, key = loopback_certificate(tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake runs in the request's own thread, so a client that
        # never finishes one holds up nobody else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_port
    write_token()
    port_file = env("DROVEL_PORT_FILE").strip()
    if port_file:
        with open(port_file, "w") as f:
            f.write("%d\n%d" % (port, os.getpid()))
    print("fake daemon listening on %d" % port, flush=True)
    server.serve_forever(poll_interval=0.05)
    # serve_forever returns after /shutdown; shut_down() ends the process.
    while True:
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main())
