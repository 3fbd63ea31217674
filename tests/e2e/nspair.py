"""The namespace pair of the black-box tests: two network namespaces joined
by one cable (scripts/netns-pair), made and removed by a test, with commands
and client sockets run inside one side.

A client socket is made by a short-lived thread that first joins the
namespace (setns affects only the calling thread); the connected socket keeps
its namespace when it is handed back, so the rest of the test runs in the
machine's own namespace without ever touching its network.
"""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def in_netns(ns, fn):
    """Runs fn() on a fresh thread that has joined network namespace `ns`
    and returns its result (or raises its exception)."""
    out = {}

    def run():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns %s: %s" % (ns, os.strerror(err)))
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def ns_connect(ns, port, timeout):
    """A TCP connection to 127.0.0.1:`port` of namespace `ns`."""
    return in_netns(ns, lambda: socket.create_connection(("127.0.0.1", port), timeout=timeout))


def stale_namespaces(pattern):
    """Namespaces whose names match `pattern` (a regex whose first group is
    the id of the process that made them) and whose maker no longer runs."""
    try:
        names = sorted(os.listdir("/run/netns"))
    except FileNotFoundError:
        return []
    out = []
    for name in names:
        m = re.fullmatch(pattern, name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            out.append(name)
    return out


def sweep_stale_pairs(script, prefix):
    """Removes the pairs of `prefix` left behind by runs that were killed,
    with whatever still runs in them; pairs of runs still going are kept."""
    ids = {n[:-2] for n in stale_namespaces(r"%s-(\d+)-\d+-[ab]" % re.escape(prefix))}
    for pair_id in sorted(ids):
        print("removing the pair %s left by a killed run" % pair_id, flush=True)
        subprocess.run([script, "down", pair_id], timeout=60)


class Pair:
    """A pair of namespaces made by scripts/netns-pair; `down` removes it and
    kills what still runs inside."""

    def __init__(self, script, prefix):
        self.script = script
        self.prefix = prefix
        self.id = None
        self.env = {}

    def up(self):
        # The pair's name carries this process's id, so that a later run can
        # tell a pair whose maker is gone (ctest's time-out kills with
        # SIGKILL, which no clean-up outlives) from one still in use.
        sweep_stale_pairs(self.script, self.prefix)
        owner = "%s-%d" % (self.prefix, os.getpid())
        out = subprocess.run([self.script, "up", "--prefix", owner], check=True, capture_output=True,
                             text=True, timeout=120).stdout
        for line in out.splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v
        self.id = self.env["DROVEL_NS_ID"]

    def ns(self, side):
        return self.env["DROVEL_NS_" + side.upper()]

    def ip(self, side):
        return self.env["DROVEL_NS_%s_IP" % side.upper()]

    def add_addresses(self, side, addrs):
        """Gives one side's end of the cable more addresses (IPv4 in the
        cable's /24, IPv6 in its /64 and usable at once), as more hosts on
        the same LAN."""
        iface = self.env["DROVEL_NS_IFACE"]
        for a in addrs:
            argv = ["ip", "-n", self.ns(side), "addr", "add", a + ("/64" if ":" in a else "/24"), "dev", iface]
            subprocess.run(argv + ["nodad"] if ":" in a else argv, check=True, timeout=60)

    def shape(self, side, rate):
        """Slows the cable's egress on one side to `rate` (a tc rate such as
        "40mbit") with a token bucket."""
        subprocess.run(["ip", "netns", "exec", self.ns(side), "tc", "qdisc", "replace", "dev",
                        self.env["DROVEL_NS_IFACE"], "root", "tbf", "rate", rate, "burst", "64kb", "latency", "200ms"],
                       check=True, timeout=60)

    def exec_argv(self, side, argv):
        return [self.script, "exec", self.id, side, "--"] + list(argv)

    def down(self):
        if self.id:
            subprocess.run([self.script, "down", self.id], timeout=60)
            self.id = None


def need_namespaces(tools=None):
    """Exits with 77 (skipped) unless this runs as root with iproute2 and
    each program named in `tools` (name -> what the skip says), and turns
    ctest's time-out (SIGTERM) into an unwinding exit so that every
    namespace, process and folder made so far is removed."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: needs root and iproute2 for network namespaces")
        sys.exit(77)
    for tool, why in (tools or {}).items():
        if shutil.which(tool) is None:
            print("skipped: " + why)
            sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
