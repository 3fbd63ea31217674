"""Helpers of the two-daemon black-box tests: daemons started inside the
namespace pair of nspair, HTTP and event-stream clients that reach
127.0.0.1 of one namespace, the checks' verdict, and `main` and `Testbed`,
the frame that every such test shares.

Every route of a daemon's local API but /healthz wants the secret that the
daemon writes to "api_token" in its application-data folder at each start;
Daemon reads it once the daemon is ready and sends it with every request
(`auth=False` leaves it out).

The pair's own names (Pair, in_netns, ns_connect, need_namespaces, ...) are
reachable here too, so that a test imports one module.
"""
import hashlib
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from nspair import Pair, in_netns, need_namespaces, ns_connect, stale_namespaces  # noqa: F401  (for the tests)
from nsevents import Events, StalledReader, events_request  # noqa: F401  (for the tests)

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def read_port_file(path):
    """(port, process id) from a daemon's port file: the port on the first
    line, the daemon's process id on the second (None when absent)."""
    with open(path) as f:
        lines = f.read().split("\n")
    port = int(lines[0])
    pid = int(lines[1]) if len(lines) > 1 and lines[1].strip() else None
    return port, pid


def read_token(app_dir):
    """The local API's secret of the daemon whose application-data folder
    is `app_dir`."""
    with open(os.path.join(app_dir, "api_token")) as f:
        return f.read().strip()


def bearer(token):
    return {"Authorization": "Bearer " + token} if token else {}


TRANSFER_PORT = 53317


class Wire:
    """One transfer connection from `src` (an address, IPv4 or IPv6, of
    namespace `ns`) to `dst`, speaking the wire protocol from Python: plain,
    or TLS ("nocert", or a (certificate, key) pair as client certificate)."""

    def __init__(self, ns, src, dst, tls=None, timeout=30.0, port=TRANSFER_PORT):
        family = socket.AF_INET6 if ":" in src else socket.AF_INET

        def dial():
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((src, 0))
            s.settimeout(timeout)
            s.connect((dst, port))
            return s

        sock = in_netns(ns, dial)
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            if tls != "nocert":
                ctx.load_cert_chain(*tls)
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.f = sock.makefile("rwb")

    def msg(self, typ, payload, rid=""):
        line = json.dumps({"type": typ, "requestId": rid, "protocolVersion": "1.0", "timestamp": 0,
                           "payload": payload}, separators=(",", ":"))
        self.send(line.encode() + b"\n")

    def send(self, data):
        self.f.write(data)
        self.f.flush()

    def read(self):
        line = self.f.readline()
        if not line:
            raise EOFError("connection closed")
        return json.loads(line)

    def hello(self, device_id, name="Hostile"):
        self.msg("hello", {"deviceId": device_id, "deviceName": name, "platform": "linux",
                           "features": ["await_confirm_signal"], "supportedVersions": ["1.0"]})
        ack = self.read()
        self.msg("version_negotiate", {"supportedVersions": ["1.0"]})
        self.read()
        return ack

    def close(self):
        for c in (self.f, self.sock):
            try:
                c.close()
            except OSError:
                pass


def wait_until(pred, limit, step=0.05):
    """pred()'s first true value within `limit` s, else its last value."""
    deadline = time.time() + limit
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def settle(value, quiet=0.7, limit=60.0):
    """value() once it has not changed for `quiet` s (bytes in flight have
    landed, say), or its last value after `limit` s."""
    deadline, last = time.time() + limit, value()
    while time.time() < deadline:
        time.sleep(quiet)
        now = value()
        if now == last:
            break
        last = now
    return last


def all_ready(daemons):
    """Waits for each daemon to serve; prints the log of one that does not."""
    for d in daemons:
        if not check(d.wait_ready(), "%s starts and serves /healthz" % d.name):
            print(d.log_text())
            return False
    return True


class NsHTTPConnection(http.client.HTTPConnection):
    def __init__(self, ns, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self.ns = ns

    def connect(self):
        self.sock = ns_connect(self.ns, self.port, self.timeout)


class Daemon:
    """One drovel-daemon in one side of the pair, with its own folders."""

    def __init__(self, pair, side, binary, root, name, extra_env=None):
        self.pair = pair
        self.side = side
        self.ns = pair.ns(side)
        self.ip = pair.ip(side)
        self.name = name
        self.dir = os.path.join(root, name)
        self.app = os.path.join(self.dir, "app")
        self.downloads = os.path.join(self.dir, "downloads")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.dir, self.tmp):
            os.makedirs(d, exist_ok=True)
        self.port_file = os.path.join(self.dir, "port")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.update({
            "HOME": self.dir,
            "TMPDIR": self.tmp,
            "DROVEL_APP_DATA_DIR": self.app,
            "DROVEL_DOWNLOAD_DIR": self.downloads,
            "DROVEL_PORT_FILE": self.port_file,
            "DROVEL_DEVICE_NAME": name,
        })
        env.update(extra_env or {})
        self.app = env["DROVEL_APP_DATA_DIR"]
        self.log_path = os.path.join(self.dir, "log")
        self.log = open(self.log_path, "wb")
        # netns-pair exec ends in exec(): the child's pid is the daemon's.
        self.proc = subprocess.Popen(pair.exec_argv(side, [binary]), cwd=self.dir, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.port = None
        self.token = None
        self.transfer_port = int(env.get("DROVEL_TRANSFER_PORT") or 53317)

    def wait_ready(self, limit=60.0):
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                self.port, _ = read_port_file(self.port_file)
                # Written before the API listens, so there by now.
                self.token = read_token(self.app)
                status, _ = self.request("GET", "/healthz", timeout=5)
                # The transfer listener comes up after the API (its TLS
                # identity may still be in the making): a peer that sends
                # before then is refused.
                if status == 200 and self.transfer_listening(self.transfer_port):
                    return True
            except (OSError, ValueError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        return False

    def transfer_listening(self, port=53317):
        try:
            in_netns(self.ns, lambda: socket.create_connection((self.ip, port), timeout=5)).close()
            return True
        except OSError:
            return False

    def auth_headers(self):
        """The Authorization header with this daemon's secret."""
        return bearer(self.token)

    def request(self, method, path, body=None, headers=None, timeout=30, auth=True):
        c = NsHTTPConnection(self.ns, self.port, timeout)
        hdrs = dict(self.auth_headers()) if auth else {}
        hdrs.update(headers or {})
        try:
            c.request(method, path, body=body, headers=hdrs)
            r = c.getresponse()
            data = r.read()
            return r.status, data
        finally:
            c.close()

    def get(self, path, timeout=30):
        status, data = self.request("GET", path, timeout=timeout)
        return status, json.loads(data) if data.startswith((b"{", b"[")) else data

    def post(self, path, obj, timeout=30):
        body = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
        status, data = self.request("POST", path, body=body, headers={"Content-Type": "application/json"},
                                    timeout=timeout)
        return status, json.loads(data)

    def _status_kib(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def vm_hwm_kib(self):
        return self._status_kib("VmHWM")

    def vm_rss_kib(self):
        return self._status_kib("VmRSS")

    def reset_peak(self):
        """Sets VmHWM back to the current RSS; False where the kernel
        refuses."""
        try:
            with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    def log_text(self):
        # Also read after stop(), when a failed run prints the logs.
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def write_file(path, data):
    """Writes `data` to `path`, making its folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def send_local(a, b, paths):
    """Starts a send of local `paths` from daemon `a` to daemon `b`; its
    session id ("" when refused, which fails a check)."""
    status, r = a.post("/tasks/send-local", {"target": b.ip, "paths": paths})
    check(status == 200 and r.get("ok") is True and r.get("sessionId"), "send-local accepted: %r" % r)
    return r.get("sessionId", "")


def stored_state(d, sid):
    """The state daemon `d` lists for the session on /sessions, or None."""
    status, sessions = d.get("/sessions")
    for s in sessions if status == 200 else []:
        if s.get("sessionId") == sid:
            return s.get("state")
    return None


def progress_bytes(ev, sid, direction=None):
    """The highest byte count the session's "session_progress" events gave
    on stream `ev` (0 before any)."""
    got = [e.get("sentBytes", 0) for e in ev.session(sid, ("session_progress",))
           if direction is None or e.get("direction") == direction]
    return max(got) if got else 0


def ended(sid, direction=None):
    """Predicate: the session's "session_completed" or "session_failed"."""
    return lambda e: (e.get("sessionId") == sid and e["type"] in ("session_completed", "session_failed")
                      and (direction is None or e.get("direction") == direction))


def file_digest(path):
    """SHA-256 of one file, read a MiB at a time."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree_digest(root):
    """relative path -> SHA-256 of every file under root (folders by name)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = "dir"
        for f in filenames:
            p = os.path.join(dirpath, f)
            out[os.path.relpath(p, root)] = file_digest(p)
    return out


def rmtree(path):
    shutil.rmtree(path, ignore_errors=True)


def print_logs(daemons, lines=40):
    """The last lines of each daemon's log, for a run that failed."""
    for d in daemons:
        print("---- log of %s (last lines)" % d.name)
        print("\n".join(d.log_text().splitlines()[-lines:]))


def run_sections(sections):
    """Runs each section in turn; one that raises fails the run without
    hiding the others."""
    for s in sections:
        t0 = time.time()
        try:
            s()
        except Exception as e:
            import traceback
            traceback.print_exc()
            check(False, "section raised %r" % e)
        print("   (%.1fs)" % (time.time() - t0), flush=True)


def teardown(pair, root, daemons=(), streams=(), after=(), log_lines=40):
    """Closes the event streams, stops the daemons (their logs printed when
    a check failed), runs the `after` steps, then removes the pair and the
    test's folder even when a stop fails."""
    try:
        for s in streams:
            s.close()
        for d in daemons:
            d.stop()
        if FAILURES and daemons:
            print_logs(daemons, log_lines)
        for step in after:
            step()
    finally:
        pair.down()
        rmtree(root)


def finish():
    """Exits with the verdict of the checks made."""
    print("FAILURES: %d" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)


class Testbed:
    """What one run of a test makes: a folder, the namespace pair, daemons
    in it and event streams. The `with` block brings the pair up; leaving it
    on any way out takes everything down (see teardown), the logs printed
    when a check failed."""

    def __init__(self, script, pair_prefix, root_prefix, log_lines=40):
        self.root = tempfile.mkdtemp(prefix=root_prefix)
        self.pair = Pair(script, pair_prefix)
        self.daemons = []
        self.streams = []  # anything with close(), closed first
        self.after = []  # steps run once the daemons are stopped
        self.log_lines = log_lines

    def __enter__(self):
        try:
            self.pair.up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        teardown(self.pair, self.root, self.daemons, self.streams, self.after, self.log_lines)

    def daemon(self, side, binary, name, extra_env=None):
        """A daemon started in `side`, stopped at the end."""
        d = Daemon(self.pair, side, binary, self.root, name, extra_env)
        self.daemons.append(d)
        return d

    def events(self, daemon):
        """An event stream of `daemon`, closed at the end."""
        ev = Events(daemon)
        self.streams.append(ev)
        return ev

    def ready(self):
        """Whether every daemon started and serves (see all_ready)."""
        return all_ready(self.daemons)

    def check_alive(self):
        """Checks that no daemon has died during the run."""
        for d in self.daemons:
            check(d.proc.poll() is None, "%s still running at the end" % d.name)


def main(run, tools=None, open_files=None):
    """The whole of a test run as `SCRIPT DAEMON NETNS_PAIR [ARG...]`: exits
    with 77 (skipped) unless this runs as root with iproute2 and each program
    named in `tools` (name -> what the skip says), raises the limit of open
    files to `open_files` when given, calls run(DAEMON, NETNS_PAIR, *ARGs)
    with both paths made absolute, and exits with the verdict of the checks
    (2 with the script's usage on too few arguments)."""
    if len(sys.argv) < 3:
        print(sys.modules["__main__"].__doc__)
        sys.exit(2)
    need_namespaces(tools)
    if open_files:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, open_files)), hard))
    run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), *sys.argv[3:])
    finish()
