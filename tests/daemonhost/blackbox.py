#!/usr/bin/env python3
"""Black-box tests of drovel-daemon's process life and local API.

The daemon broadcasts as soon as it starts, so every run happens inside a
network namespace made here (needs root; exit 77 = skipped otherwise). The
script re-runs itself inside the namespace; everything below `inner` talks
to 127.0.0.1 of that namespace only.

The API wants the secret that each start writes to "api_token" in the
daemon's application-data folder; the owner's requests send it. A second
local account (a user id that no one else uses, switched to with setpriv)
tries every route from the same loopback and must get nothing.

Usage: blackbox.py DAEMON
"""
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    else:
        print("ok:", what, flush=True)


def request(port, method, path, body=None, headers=None, timeout=30, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    hdrs = {"Authorization": "Bearer " + token} if token else {}
    hdrs.update(headers or {})
    c.request(method, path, body=body, headers=hdrs)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict(r.getheaders()), data


class Daemon:
    def __init__(self, daemon, root, name, extra_env=None):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port_file = os.path.join(self.dir, "port")
        self.app = os.path.join(self.dir, "app")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.update({
            "HOME": self.dir,
            "DROVEL_APP_DATA_DIR": self.app,
            "DROVEL_DOWNLOAD_DIR": os.path.join(self.dir, "downloads"),
            "DROVEL_PORT_FILE": "  " + self.port_file + "  ",
            "DROVEL_TRANSFER_PORT": str(extra_env.pop("_transfer", 53317)) if extra_env else "53317",
        })
        env.update(extra_env or {})
        self.log_path = os.path.join(self.dir, "log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([daemon], cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_port(self, limit=60.0):
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return None
            try:
                with open(self.port_file) as f:
                    text = f.read()
                if text:
                    port = int(text.split("\n")[0])
                    status, _, _ = request(port, "GET", "/healthz", timeout=5)
                    if status == 200:
                        return port
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        return None

    def token(self):
        with open(os.path.join(self.app, "api_token")) as f:
            return f.read()

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def open_events(port, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
              % (port, token.encode()))
    data = b""
    while b"data: " not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return s, data


def hold_port(port):
    """A listening TCP socket on `port` (IPv6 and IPv4), as another program
    would hold it."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(4)
    return s


def port_listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        return True
    except OSError:
        return False


def inner(daemon):
    root = tempfile.mkdtemp(prefix="drovel-hostbb-")
    try:
        # ---- start, port file, exact JSON, method table ----
        a = Daemon(daemon, root, "a")
        port = a.wait_port()
        check(port == 53319, "daemon binds the preferred port 53319 (got %r)" % port)
        if port is None:
            print(a.log_text())
            return
        with open(a.port_file) as f:
            check(f.read() == "53319\n%d" % a.proc.pid, "port file holds the port, then the daemon's process id")
        token = a.token()
        mode = stat.S_IMODE(os.stat(os.path.join(a.app, "api_token")).st_mode)
        check(len(token) == 64 and all(c in "0123456789abcdef" for c in token) and mode == 0o600,
              "api_token: 64 hexadecimal digits, mode %o" % mode)
        status, headers, body = request(port, "GET", "/config", token=token)
        want = ('{"conflictStrategy":"rename","debugPort":53319,"deviceName":"Drovel","downloadDir":"%s","integrityCheckEnabled":false,'
                '"receiveConfirm":false,"tlsEncryptionEnabled":true}\n' % os.path.join(a.dir, "downloads"))
        check(status == 200 and body.decode() == want, "/config byte for byte: %r" % body)
        check(headers.get("Content-Type") == "application/json", "/config content type")
        status, _, body = request(port, "GET", "/config")
        check(status == 401 and body == b'{"error":"unauthorized"}\n', "/config without the secret: 401")
        status, _, body = request(port, "GET", "/healthz")
        j = json.loads(body)
        check(status == 200 and list(j.keys()) == ["startedAt", "status"] and j["status"] == "ok",
              "/healthz without the secret tells the start time and nothing more: %r" % body)
        for method, path, want_status in [("GET", "/shutdown", 405), ("POST", "/nowhere", 405),
                                          ("GET", "/nowhere", 200), ("POST", "/events", 405)]:
            status, _, _ = request(port, method, path, token=token)
            check(status == want_status, "%s %s answers %d" % (method, path, want_status))
        status, _, body = request(port, "GET", "/config", headers={"Origin": "http://evil.example"}, token=token)
        check(status == 403, "foreign Origin refused")
        status, _, body = request(port, "GET", "/config", headers={"Host": "attacker.example:53319"}, token=token)
        check(status == 403, "foreign Host refused")
        status, _, body = request(port, "POST", "/config/receive-confirm", body=b'{"enabled":true}',
                                  headers={"Origin": "http://127.0.0.1:53319"}, token=token)
        check(status == 200 and body == b'{"ok":true,"receiveConfirm":true}\n', "own origin passes")

        other_account(a, port, token)

        # ---- a second daemon falls back to an ephemeral port ----
        b = Daemon(daemon, root, "b", {"_transfer": 53327, "DROVEL_DISCOVERY_PORT": "53328"})
        bport = b.wait_port()
        check(bport is not None and bport != 53319, "second daemon falls back (got %r)" % bport)
        if bport:
            with open(b.port_file) as f:
                check(f.read().split("\n")[0] == str(bport), "fallback port in the port file")
            btoken = b.token()
            check(btoken != token, "each daemon has a secret of its own")
            _, _, body = request(bport, "GET", "/config", token=btoken)
            check(json.loads(body)["debugPort"] == 53319, "/config still reports debugPort 53319")
            check("preferred debug port busy, falling back to ephemeral" in b.log_text(), "fallback WARN logged")
            status, _, _ = request(bport, "POST", "/shutdown", token=token)
            check(status == 401, "another daemon's secret does not stop this one")
            # /shutdown: answer, then exit 0 about 100 ms later.
            t0 = time.time()
            status, _, body = request(bport, "POST", "/shutdown", token=btoken)
            check(status == 200 and body == b'{"ok":true}\n', "/shutdown answers ok")
            try:
                code = b.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, "/shutdown ends the process with 0 (code %r, after %.1fs)" % (code, time.time() - t0))
        b.stop()

        # ---- SIGTERM with an event stream attached ----
        s, first = open_events(port, token)
        check(b'"type":"state"' in first, "event stream starts with a snapshot")
        check(b"Access-Control-Allow-Origin" not in first, "no wildcard CORS on the stream")
        t0 = time.time()
        a.proc.send_signal(signal.SIGTERM)
        try:
            code = a.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        took = time.time() - t0
        # Its stop waits are bounded; waiting for the open stream would take
        # its 10 s time-out or more.
        check(code == 0 and took < 8.0, "SIGTERM with /events open: exit 0 in %.2fs (code %r)" % (took, code))
        s.close()
        a.stop()

        # ---- a start failure ----
        c_dir = os.path.join(root, "c")
        # A damaged store no longer stops a start (it is moved aside); a
        # device id file that cannot be read at all still does.
        os.makedirs(os.path.join(c_dir, "app", "device_id"), exist_ok=True)
        c = Daemon(daemon, root, "c")
        try:
            code = c.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 1, "start failure exits 1 (code %r)" % code)
        check('msg="start failed"' in c.log_text(), "start failure logged as start failed")
        check(not os.path.exists(c.port_file), "no port file after a start failure")
        c.stop()

        # ---- the transfer port: taken for a moment, then for good ----
        # A daemon answers for itself only once its transfer port listens: a
        # port still held by a daemon on its way out is tried again for a
        # while; a port that stays taken ends the start (the daemon could not
        # receive, and its announcements would name another program's port).
        d_holder = hold_port(53337)
        d = Daemon(daemon, root, "d", {"_transfer": 53337, "DROVEL_DISCOVERY_PORT": "53338"})
        # Freed once the daemon has met the taken port (a loaded machine may
        # start it late), well within its retries (about 2 s).
        deadline = time.time() + 60
        while d.proc.poll() is None and time.time() < deadline and \
                "transfer port bind attempt failed" not in d.log_text():
            time.sleep(0.02)
        d_holder.close()
        check(d.wait_port() is not None, "a transfer port freed within the retries: the daemon starts")
        check(port_listens(53337), "and its transfer port listens")
        check("transfer port bind attempt failed" in d.log_text(), "the taken port was tried again")
        d.stop()
        e_holder = hold_port(53347)
        e = Daemon(daemon, root, "e", {"_transfer": 53347, "DROVEL_DISCOVERY_PORT": "53348"})
        healthy = False
        deadline = time.time() + 60
        while e.proc.poll() is None and time.time() < deadline:
            try:
                with open(e.port_file) as f:
                    text = f.read()
                if text and request(int(text), "GET", "/healthz", timeout=5)[0] == 200:
                    healthy = True
            except (OSError, ValueError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        try:
            code = e.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        e_holder.close()
        check(not healthy, "a daemon whose transfer port stays taken never answers /healthz")
        check(code == 1, "and exits 1 (code %r)" % code)
        log = e.log_text()
        check('msg="start failed"' in log and "address already in use" in log, "logged as start failed, with why")
        check(not os.path.exists(e.port_file), "no port file")
        e.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


# Every route of the API, as another account tries it: method, path, body.
ROUTES = [
    ("GET", "/config", None), ("GET", "/config/trusted-receive", None),
    ("POST", "/config/integrity-check", {"enabled": True}), ("POST", "/config/device-name", {"deviceName": "x"}),
    ("POST", "/config/receive-confirm", {"enabled": False}), ("GET", "/", None), ("GET", "/nowhere", None),
    ("POST", "/send", None), ("POST", "/tasks/send", None),
    ("POST", "/tasks/send-local", {"target": "127.0.0.1:9", "paths": ["/etc/shadow"]}),
    ("POST", "/send-text", {"target": "127.0.0.1:9", "text": "x"}), ("GET", "/resolve-code?code=ABCDEF", None),
    ("GET", "/self", None), ("GET", "/devices", None), ("GET", "/discovery/diagnostics", None),
    ("GET", "/sessions", None), ("POST", "/tasks/cleanup-peer", {"target": "127.0.0.1:9", "taskId": "k"}),
    ("GET", "/sessions/pending", None), ("POST", "/tasks/start", {"remoteIp": "127.0.0.1"}),
    ("POST", "/tasks/state", {"sessionId": "s", "state": "paused"}), ("POST", "/fs/extract", {"path": "x.zip"}),
    ("POST", "/fs/extract/status", {"jobId": "x"}), ("POST", "/fs/extract/cancel", {"jobId": "x"}),
    ("POST", "/fs/archive/list", {"path": "x.zip"}), ("GET", "/events", None), ("GET", "/receive/pending", None),
    ("GET", "/receive/pending/files?sessionId=s", None),
    ("POST", "/receive/accept", {"sessionId": "s", "trustDevice": True}), ("POST", "/receive/decline", {"sessionId": "s"}),
    ("POST", "/trust/reset-peer", {"deviceId": "d"}), ("POST", "/refresh", None),
    ("POST", "/fs/open", {"path": "/etc/hostname"}), ("POST", "/fs/reveal", {"path": "/etc/hostname"}),
    ("GET", "/diagnostics/peer-check?ip=127.0.0.1", None), ("POST", "/device/trust", {"deviceId": "d"}),
    ("POST", "/device/untrust", {"deviceId": "d"}), ("POST", "/shutdown", None),
]

# Run as the other account: tries the secret's file and every route (first
# the archive entry that would write the owner's ~/.bashrc, last
# /shutdown), and prints what it got as one JSON object.
ATTACKER = r"""
import http.client, json, sys
port, token_path, routes, entry = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
out = {"token": "unread", "statuses": {}}
try:
    open(token_path).read()
    out["token"] = "read"
except OSError as e:
    out["token"] = type(e).__name__
def req(method, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = None if body is None else json.dumps(body)
    c.request(method, path, body=data, headers={"Content-Type": "application/json", "Authorization": "Bearer " + "0" * 64})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status
for method, path, body in [["POST", "/fs/archive/extract-entry", entry]] + routes + [["GET", "/healthz", None]]:
    try:
        out["statuses"]["%s %s" % (method, path)] = req(method, path, body)
    except Exception as e:
        out["statuses"]["%s %s" % (method, path)] = repr(e)
print(json.dumps(out))
"""


def unused_uid():
    """A user id that no account of this machine has."""
    taken = {p.pw_uid for p in pwd.getpwall()}
    uid = 61000
    while uid in taken:
        uid += 1
    return uid


def other_account(a, port, token):
    """Another local account on the same loopback: it cannot read the secret,
    gets 401 on every route but /healthz, and writes nothing through the
    archive route."""
    if shutil.which("setpriv") is None:
        check(False, "setpriv (util-linux) is needed for the second account")
        return
    # Folders the other account may walk through, so that only the secret's
    # own file mode keeps it out.
    for d in (os.path.dirname(a.dir), a.dir, a.app):
        os.chmod(d, 0o755)
    home = os.path.join(a.dir, "home")
    downloads = os.path.join(a.dir, "downloads")
    os.makedirs(home, exist_ok=True)
    os.makedirs(downloads, exist_ok=True)
    archive = os.path.join(downloads, "gift.zip")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("payload", "echo owned\n")
    entry = {"path": archive, "entryName": "payload", "destPath": os.path.join(home, ".bashrc"), "destRoot": home}
    uid = unused_uid()
    r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable, "-c",
                        ATTACKER, str(port), os.path.join(a.app, "api_token"), json.dumps(ROUTES), json.dumps(entry)],
                       capture_output=True, text=True, timeout=120, cwd="/")
    try:
        got = json.loads(r.stdout)
    except ValueError:
        check(False, "the other account's client ran: %r %r" % (r.stdout, r.stderr[-500:]))
        return
    check(got["token"] == "PermissionError", "the other account cannot read api_token (%s)" % got["token"])
    statuses = got["statuses"]
    healthz = statuses.pop("GET /healthz", None)
    wrong = {k: v for k, v in statuses.items() if v != 401}
    check(not wrong, "the other account gets 401 on every one of %d routes; otherwise: %r" % (len(statuses), wrong))
    check(healthz == 200, "the other account still sees /healthz (%r)" % healthz)
    check(not os.path.exists(os.path.join(home, ".bashrc")), "the other account's extract-entry wrote nothing")
    st, _, body = request(port, "GET", "/config", token=token)
    check(st == 200 and json.loads(body).get("receiveConfirm") is True,
          "the owner's daemon still runs with the owner's settings")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2])
        sys.exit(1 if FAILURES else 0)
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: needs root and iproute2 for a network namespace")
        sys.exit(77)
    sys.exit(run_in_namespace("drovel-hostbb", os.path.abspath(__file__), os.path.abspath(sys.argv[1]), 300))


def run_in_namespace(prefix, script, daemon, timeout):
    """Runs `script --inner daemon` in a new network namespace with only its
    loopback up (the daemon announces itself as soon as it runs), then kills
    whatever is left in it and removes it. Returns the exit code."""
    sweep_stale_namespaces(prefix)
    # A time-out ends the run through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ns = "%s-%d" % (prefix, os.getpid())
    if subprocess.run(["ip", "netns", "add", ns]).returncode != 0:
        print("skipped: cannot make a network namespace")
        return 77
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, script, "--inner", daemon], timeout=timeout)
        return r.returncode
    finally:
        remove_namespace(ns)


def remove_namespace(ns):
    """Kills whatever runs in namespace `ns` and removes it."""
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
    for p in pids:
        try:
            os.kill(int(p), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", ns])


def sweep_stale_namespaces(prefix):
    """Removes the namespaces of `prefix` whose maker (the id in the name)
    no longer runs: ctest's time-out kills a run with SIGKILL, which no
    clean-up outlives. Those of runs still going are kept."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in sorted(names):
        m = re.fullmatch(r"%s-(\d+)" % re.escape(prefix), name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            print("removing the namespace %s left by a killed run" % name, flush=True)
            remove_namespace(name)


if __name__ == "__main__":
    main()
