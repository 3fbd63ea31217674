#!/usr/bin/env python3
"""The daemon's debug send page in headless Chromium.

Two real drovel-daemon processes run in the two namespaces of a pair made by
scripts/netns-pair; Chromium runs inside the sender's namespace and is
driven over the DevTools protocol on a pipe (--remote-debugging-pipe: JSON
messages ended by a NUL byte on file descriptors 3 and 4, so no WebSocket
client is needed). The page must load from the daemon, show the device's
address and connect code with its QR code as inline SVG, list the peer that
discovery found, and send a chosen file plus a text to the other
namespace's daemon through its form; the files must arrive intact. The page
is opened once with the daemon's secret in its address ("/?token="); the
daemon answers with a page-only cookie and sends the browser on to "/",
whose own requests then need nothing more, while the routes the page does
not use stay closed to that cookie.

Needs root for the namespaces (exit 77 = skipped otherwise) and Debian's
chromium package (scripts/setup installs it; exit 77 without it).

Usage: debug_page.py DAEMON NETNS_PAIR
"""
import hashlib
import json
import os
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsapi  # noqa: E402
from nsapi import check  # noqa: E402

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--remote-debugging-pipe"]
# Where the pipe ends sit in this process while Chromium starts; the shell
# that starts Chromium moves them to 3 and 4.
CMD_FD, RESP_FD = 240, 241


class Browser:
    """Chromium in one side of the pair, with a DevTools session on one
    page."""

    def __init__(self, pair, side, profile):
        cmd_r, cmd_w = os.pipe()
        resp_r, resp_w = os.pipe()
        os.dup2(cmd_r, CMD_FD)
        os.dup2(resp_w, RESP_FD)
        os.close(cmd_r)
        os.close(resp_w)
        argv = ["bash", "-c", 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (CMD_FD, RESP_FD, CMD_FD, RESP_FD), "bash",
                "chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "about:blank"]
        self.log = open(os.path.join(profile + ".log"), "wb")
        try:
            self.proc = subprocess.Popen(pair.exec_argv(side, argv), pass_fds=(CMD_FD, RESP_FD),
                                         stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, HOME=profile), start_new_session=True)
        finally:
            os.close(CMD_FD)
            os.close(RESP_FD)
        self.wfd, self.rfd = cmd_w, resp_r
        self.buf = b""
        self.next_id = 0
        self.session = None
        self.pending_events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no DevTools message in time")
            r, _, _ = select.select([self.rfd], [], [], left)
            if r:
                chunk = os.read(self.rfd, 1 << 20)
                if not chunk:
                    raise EOFError("Chromium closed its DevTools pipe")
                self.buf += chunk
        msg, _, self.buf = self.buf.partition(b"\0")
        return json.loads(msg)

    def call(self, method, params=None, session=True, limit=60.0):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.wfd, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + limit
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.pending_events.append(m)

    def wait_event(self, method, limit=60.0):
        deadline = time.time() + limit
        while True:
            for i, m in enumerate(self.pending_events):
                if m["method"] == method:
                    return self.pending_events.pop(i)
            m = self._read_message(deadline)
            if "method" in m:
                self.pending_events.append(m)

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")

    def navigate(self, url, limit=60.0):
        self.pending_events = [m for m in self.pending_events if m["method"] != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", limit)

    def eval(self, expression, await_promise=False):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": await_promise})
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: %r" % r["exceptionDetails"])
        return r["result"].get("value")

    def poll(self, expression, limit):
        deadline = time.time() + limit
        while True:
            v = self.eval(expression)
            if v or time.time() > deadline:
                return v
            time.sleep(0.2)

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.call("Browser.close", session=False, limit=3)
                except Exception:
                    pass
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
        finally:
            for fd in (self.wfd, self.rfd):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.log.close()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def print_browser_log(root):
    log = os.path.join(root, "chromium-profile.log")
    if nsapi.FAILURES and os.path.exists(log):
        print("---- chromium log (last lines)")
        print("\n".join(open(log, errors="replace").read().splitlines()[-20:]))


def run(binary, script):
    with nsapi.Testbed(script, "drvpage", "drovel-e2e-page-") as bed:
        pair, root = bed.pair, bed.root
        bed.after.append(lambda: print_browser_log(root))
        a = bed.daemon("a", binary, "Alpha")
        b = bed.daemon("b", binary, "Beta")
        if not bed.ready():
            return
        eb = bed.events(b)
        _, self_a = a.get("/self")
        _, self_b = b.get("/self")

        conn = nsapi.NsHTTPConnection(a.ns, a.port, 5)
        try:
            conn.request("GET", "/", headers=a.auth_headers())
            resp = conn.getresponse()
            resp.read()
            headers = {k.lower(): v for k, v in resp.getheaders()}
        finally:
            conn.close()
        check(resp.status == 200 and headers.get("content-type", "").startswith("text/html")
              and headers.get("x-frame-options") == "DENY"
              and "frame-ancestors 'none'" in headers.get("content-security-policy", ""),
              "page served as HTML and forbids framing: %r" % headers)

        profile = os.path.join(root, "chromium-profile")
        os.makedirs(profile)
        browser = Browser(pair, "a", profile)
        bed.streams.append(browser)
        browser.open_page()
        browser.navigate("http://127.0.0.1:%d/" % a.port)
        closed = browser.eval("document.body.innerText")
        check("unauthorized" in closed, "the page without the secret is refused: %r" % closed[:80])
        browser.navigate("http://127.0.0.1:%d/?token=%s" % (a.port, a.token))
        where = browser.eval("location.pathname + location.search")
        check(where == "/", "the secret leaves the address bar: %r" % where)
        status = browser.eval("fetch('/config').then(r => r.status)", await_promise=True)
        check(status == 401, "the page's cookie does not open the other routes: %r" % status)
        page = browser.eval("""({title: document.title,
            text: document.body.innerText,
            svg: !!document.querySelector('#qr svg path'),
            form: document.getElementById('sendForm').getAttribute('action')})""")
        check(page["title"] == "Drovel 调试发送页", "debug page loads: %r" % page["title"])
        check("%s:%d" % (self_a["IP"], self_a["Port"]) in page["text"] and self_a["ConnectCode"] in page["text"],
              "page shows the device's address and connect code")
        check(page["svg"], "page shows the QR code as inline SVG")
        check(page["form"] == "/send", "send form posts to /send")
        # The page's own script lists what discovery found (fetch of /devices
        # from the daemon's origin, which the Host/Origin check lets through).
        found = browser.poll("document.getElementById('devices').innerText.indexOf('Beta') >= 0", 60)
        check(found, "page lists the peer found by discovery")

        rnd = os.urandom(3 << 20)
        upload = os.path.join(root, "page upload é.bin")
        with open(upload, "wb") as f:
            f.write(rnd)
        target = "%s:%d" % (b.ip, self_b["Port"])
        browser.eval("document.getElementById('target').value = %s;"
                     "document.querySelector('textarea[name=textMessage]').value = %s; true"
                     % (json.dumps(target), json.dumps("from the page")))
        doc = browser.call("DOM.getDocument")["root"]["nodeId"]
        node = browser.call("DOM.querySelector", {"nodeId": doc,
                                                  "selector": "input[type=file][name=files]:not([webkitdirectory])"})
        browser.call("DOM.setFileInputFiles", {"nodeId": node["nodeId"], "files": [upload]})
        browser.pending_events = []
        browser.eval("document.querySelector('#sendForm button[type=submit]').click(); true")
        browser.wait_event("Page.loadEventFired", 60)
        answer = browser.eval("document.body.innerText")
        try:
            answer = json.loads(answer)
        except ValueError:
            pass
        check(answer == {"count": 2, "ok": True, "target": target}, "form send answered: %r" % answer)
        e = eb.wait_for(lambda e: e["type"] in ("session_completed", "session_failed")
                        and e.get("direction") == "receive", 60)
        check(e is not None and e["type"] == "session_completed", "receiver completes the page's send")
        got = os.path.join(b.downloads, os.path.basename(upload))
        check(os.path.isfile(got) and sha256(got) == sha256(upload), "chosen file arrives intact")
        msg = os.path.join(b.downloads, "message.txt")
        check(os.path.isfile(msg) and open(msg, "rb").read() == b"from the page", "text arrives as message.txt")
        nsapi.wait_until(lambda: os.listdir(a.tmp) == [], 30)  # removed once the sender's session ended
        check(os.listdir(a.tmp) == [], "no staging left on the sender: %r" % os.listdir(a.tmp))


if __name__ == "__main__":
    nsapi.main(run, tools={"chromium": "chromium is not installed (scripts/setup installs it)"})
