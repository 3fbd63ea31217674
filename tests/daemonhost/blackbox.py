#!/usr/bin/env python3
"""Black-box tests of drovel-daemon's process life and local API.

The daemon broadcasts as soon as it starts, so every run happens inside a
network namespace made here (needs root; exit 77 = skipped otherwise). The
script re-runs itself inside the namespace; everything below `inner` talks
to 127.0.0.1 of that namespace only.

Usage: blackbox.py DAEMON
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    else:
        print("ok:", what, flush=True)


def request(port, method, path, body=None, headers=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict(r.getheaders()), data


class Daemon:
    def __init__(self, daemon, root, name, extra_env=None):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port_file = os.path.join(self.dir, "port")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DROVEL_")}
        env.update({
            "HOME": self.dir,
            "DROVEL_APP_DATA_DIR": os.path.join(self.dir, "app"),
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
                    port = int(text)
                    status, _, _ = request(port, "GET", "/healthz", timeout=5)
                    if status == 200:
                        return port
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        return None

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def open_events(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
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
            check(f.read() == "53319", "port file holds bare digits")
        status, headers, body = request(port, "GET", "/config")
        want = ('{"conflictStrategy":"rename","debugPort":53319,"deviceName":"Drovel","downloadDir":"%s","integrityCheckEnabled":false,'
                '"receiveConfirm":false,"tlsEncryptionEnabled":true}\n' % os.path.join(a.dir, "downloads"))
        check(status == 200 and body.decode() == want, "/config byte for byte: %r" % body)
        check(headers.get("Content-Type") == "application/json", "/config content type")
        status, _, body = request(port, "GET", "/healthz")
        j = json.loads(body)
        check(list(j.keys()) == ["nowMs", "startedAt", "status", "uptimeSecs"] and j["status"] == "ok",
              "/healthz keys in order")
        for method, path, want_status in [("GET", "/shutdown", 405), ("POST", "/nowhere", 405),
                                          ("GET", "/nowhere", 200), ("POST", "/events", 405)]:
            status, _, _ = request(port, method, path)
            check(status == want_status, "%s %s answers %d" % (method, path, want_status))
        status, _, body = request(port, "GET", "/config", headers={"Origin": "http://evil.example"})
        check(status == 403, "foreign Origin refused")
        status, _, body = request(port, "GET", "/config", headers={"Host": "attacker.example:53319"})
        check(status == 403, "foreign Host refused")
        status, _, body = request(port, "POST", "/config/receive-confirm", body=b'{"enabled":true}',
                                  headers={"Origin": "http://127.0.0.1:53319"})
        check(status == 200 and body == b'{"ok":true,"receiveConfirm":true}\n', "own origin passes")

        # ---- a second daemon falls back to an ephemeral port ----
        b = Daemon(daemon, root, "b", {"_transfer": 53327, "DROVEL_DISCOVERY_PORT": "53328"})
        bport = b.wait_port()
        check(bport is not None and bport != 53319, "second daemon falls back (got %r)" % bport)
        if bport:
            with open(b.port_file) as f:
                check(f.read() == str(bport), "fallback port in the port file")
            _, _, body = request(bport, "GET", "/config")
            check(json.loads(body)["debugPort"] == 53319, "/config still reports debugPort 53319")
            check("preferred debug port busy, falling back to ephemeral" in b.log_text(), "fallback WARN logged")
            # /shutdown: answer, then exit 0 about 100 ms later.
            t0 = time.time()
            status, _, body = request(bport, "POST", "/shutdown")
            check(status == 200 and body == b'{"ok":true}\n', "/shutdown answers ok")
            try:
                code = b.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, "/shutdown ends the process with 0 (code %r, after %.1fs)" % (code, time.time() - t0))
        b.stop()

        # ---- SIGTERM with an event stream attached ----
        s, first = open_events(port)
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
    ns = "%s-%d" % (prefix, os.getpid())
    if subprocess.run(["ip", "netns", "add", ns]).returncode != 0:
        print("skipped: cannot make a network namespace")
        return 77
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, script, "--inner", daemon], timeout=timeout)
        return r.returncode
    finally:
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    main()
