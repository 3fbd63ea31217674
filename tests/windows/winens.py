"""Windows programs under Wine inside a network namespace of scripts/netns-pair.

Wine creates a program's sockets in its wineserver, not in the program's own
process, so the namespace that counts is the wineserver's. Every Windows
program here therefore gets a Wine prefix of its own (a copy of a template
prefix) whose wineserver is started inside the namespace, and is proven to
run there before anything that could announce is started; a program whose
server runs in the machine's own namespace would broadcast on the real
network.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import nsapi  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WINE_EXEC = os.path.join(ROOT, "scripts", "wine-exec")


def wine_binaries():
    """(wine, wineserver) as scripts/wine-exec finds them, or (None, None)."""
    wine = shutil.which("wine64") or shutil.which("wine")
    if wine is None and os.access("/usr/lib/wine/wine64", os.X_OK):
        wine = "/usr/lib/wine/wine64"
    if wine is None:
        return None, None
    server = os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver")
    if not os.access(server, os.X_OK):
        server = shutil.which("wineserver")
    return wine, server


def winpath(path):
    """The path of a Linux file as a Windows program under Wine names it
    (Wine's Z: drive is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DROVEL_", "WINE")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({
        "DROVEL_WINEPREFIX": prefix,
        "WINEPREFIX": prefix,
        "WINEDEBUG": "-all",
        "WINEARCH": "win64",
        "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe=",
    })
    return env


def make_template(pair, template):
    """A ready Wine prefix at `template`, made once (wineboot, about 20 s)
    inside side a of `pair` like everything else these tests run under
    Wine, and with its wineserver ended, so that copies of it are
    consistent."""
    wine, server = wine_binaries()
    if wine is None:
        raise RuntimeError("wine64 is not installed (scripts/setup installs it)")
    env = wine_env(template)
    if not os.path.exists(os.path.join(template, "system.reg")):
        subprocess.run(pair.exec_argv("a", [WINE_EXEC, "cmd", "/c", "exit"]), env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    # The registry is written when the server ends.
    subprocess.run(pair.exec_argv("a", [server, "-w"]), env=env, timeout=120)
    if not os.path.exists(os.path.join(template, "system.reg")):
        raise RuntimeError("could not make the Wine prefix " + template)


def need_programs(*paths):
    """Fails the test with a clear message when a program is missing."""
    for p in paths:
        if not os.access(p, os.X_OK):
            print("FAIL %s is missing: scripts/windows-test builds the Windows programs and the Linux "
                  "programs (DROVEL_BUILD_DIR) first" % p, flush=True)
            sys.exit(1)


def netns_inode(ns):
    return os.stat("/run/netns/" + ns).st_ino


def proc_netns_inode(pid):
    return os.stat("/proc/%d/ns/net" % pid).st_ino


class WineSide:
    """A private Wine prefix whose wineserver runs in one side of a pair."""

    def __init__(self, pair, side, template, root, name):
        self.pair = pair
        self.side = side
        self.ns = pair.ns(side)
        self.prefix = os.path.join(root, "wine-" + name)
        subprocess.run(["cp", "-a", template, self.prefix], check=True, timeout=300)
        self.env = wine_env(self.prefix)
        _, server = wine_binaries()
        self.server = subprocess.Popen(pair.exec_argv(side, [server, "-f", "-p"]), env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        # The server works in its own folder (where is Wine's and the
        # distribution's choice); its socket appears there once it serves.
        self.server_dir = ""
        deadline = time.time() + 30
        while time.time() < deadline and self.server.poll() is None:
            try:
                cwd = os.readlink("/proc/%d/cwd" % self.server.pid)
            except OSError:
                cwd = ""
            if os.path.basename(cwd).startswith("server-") and os.path.exists(os.path.join(cwd, "socket")):
                self.server_dir = cwd
                break
            time.sleep(0.05)
        self.check_contained()

    def check_contained(self):
        """Raises unless this prefix's wineserver is ours and lives in the
        namespace: the one safety net between a Windows program and the
        machine's own network."""
        if self.server.poll() is not None:
            raise RuntimeError("the wineserver of %s ended (status %s)" % (self.prefix, self.server.returncode))
        if not self.server_dir or not os.path.exists(os.path.join(self.server_dir, "socket")):
            raise RuntimeError("the wineserver of %s does not serve" % self.prefix)
        if proc_netns_inode(self.server.pid) != netns_inode(self.ns):
            raise RuntimeError("the wineserver of %s is not in namespace %s" % (self.prefix, self.ns))
        # No other server for this prefix (its lock is held by one process).
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == self.server.pid:
                continue
            try:
                if os.readlink("/proc/%s/cwd" % pid) == self.server_dir and \
                        os.readlink("/proc/%s/exe" % pid).endswith(("wineserver", "wineserver64")):
                    raise RuntimeError("another wineserver (pid %s) serves %s" % (pid, self.prefix))
            except OSError:
                pass

    def argv(self, program, args=()):
        return self.pair.exec_argv(self.side, [WINE_EXEC, program] + list(args))

    def popen(self, program, args=(), extra_env=None, **kw):
        self.check_contained()
        env = dict(self.env)
        env.update(extra_env or {})
        return subprocess.Popen(self.argv(program, args), env=env, stdin=subprocess.DEVNULL, **kw)

    def run(self, program, args=(), timeout=60, extra_env=None):
        """Runs a short Windows program to its end; returns (status, output).
        The output goes through a file: Wine's own helper processes, started
        with the first program, inherit its handles and would hold a pipe
        open."""
        self.check_contained()
        env = dict(self.env)
        env.update(extra_env or {})
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen(self.argv(program, args), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
            try:
                rc = p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                rc = None
            out.seek(0)
            return rc, out.read().decode("utf-8", "replace")

    def close(self):
        if self.server.poll() is None:
            subprocess.run(self.pair.exec_argv(self.side, [wine_binaries()[1], "-k"]), env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()


class WineDaemon(nsapi.Daemon):
    """drovel-daemon.exe under Wine in one side of the pair; its folders are
    Linux folders handed over as Z: paths. Same HTTP helpers as
    nsapi.Daemon."""

    def __init__(self, wine, binary, root, name, extra_env=None):
        self.pair = wine.pair
        self.side = wine.side
        self.wine = wine
        self.ns = wine.ns
        self.ip = wine.pair.ip(wine.side)
        self.name = name
        self.dir = os.path.join(root, name)
        self.app = os.path.join(self.dir, "app")
        self.downloads = os.path.join(self.dir, "downloads")
        os.makedirs(self.dir, exist_ok=True)
        self.port_file = os.path.join(self.dir, "port")
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        env = {
            "DROVEL_APP_DATA_DIR": winpath(self.app),
            "DROVEL_DOWNLOAD_DIR": winpath(self.downloads),
            "DROVEL_PORT_FILE": winpath(self.port_file),
            "DROVEL_DEVICE_NAME": name,
        }
        env.update(extra_env or {})
        self.log_path = os.path.join(self.dir, "log")
        self.log = open(self.log_path, "ab")
        self.proc = wine.popen(binary, extra_env=env, cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None
        self.token = None  # the API's secret, read by wait_ready
        self.transfer_port = int(env.get("DROVEL_TRANSFER_PORT") or 53317)

    def wait_ready(self, limit=60.0):
        # Wine starts a program in a second or two; on a loaded machine more.
        return super().wait_ready(limit)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.request("POST", "/shutdown", body=b"{}", headers={"Content-Type": "application/json"},
                             timeout=5)
            except Exception:  # the daemon may be gone already
                pass
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.kill()
        self.log.close()


def teardown(pair, root, wines, daemons=(), log_lines=40):
    """nsapi.teardown with the Wine sides closed after the daemons."""
    nsapi.teardown(pair, root, daemons, log_lines=log_lines, after=[w.close for w in wines])
