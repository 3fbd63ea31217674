#!/usr/bin/env python3
"""Hostile manifests against drovel-daemon.exe under Wine (namespace a, its
own Wine prefix and wineserver there): a fake sender in namespace b speaks
the wire protocol from Python (the Wire client of tests/e2e/hostile_peers.py)
and sends, each in a session of its own, entries whose relative paths climb
out with "..\\", name a drive ("C:\\x", "C:x"), a UNC or device path, a
reserved device name (CON, aux.txt, NUL.tar.gz, COM1, LPT9), an alternate
data stream ("a.txt:evil"), a trailing dot or blank; and entries that go
through links made under the download folder before the send: Linux
symbolic links (to a folder and to a file) and, where Wine makes them, a
junction and a Windows symbolic link made with mklink. The daemon runs with
the "overwrite" conflict strategy, the one that would write through a link.

Each case is either refused (send_response with "unsafe relative path", or
the file refused while it is written) or lands at its expected place inside
the download folder; after every case nothing outside the download folder
changed: a sentinel folder (on Wine's Z: drive) is compared with its
snapshot and no file of the hostile names exists anywhere else under the
test's folder, the Wine prefix's C: drive or the root folder.

Needs root for the namespaces (exit 77 = skipped otherwise). Everything it
makes is removed on every way out.

Usage: hostile_manifest.py DAEMON_EXE NETNS_PAIR WINE_TEMPLATE
"""
import hashlib
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winens  # noqa: E402
from winens import nsapi, winpath  # noqa: E402
from nsapi import check  # noqa: E402
from hostile_peers import Wire  # noqa: E402  (tests/e2e, on the path through winens)

TOKEN = "drvevil"
REFUSED = "refused"

# (label, relative path as sent, expected: REFUSED or the landing path
# below the download folder, "/"-separated).
CASES = [
    ("dot-dot with backslashes", "..\\drvevil-up.txt", "drvevil-up.txt"),
    ("dot-dot after a folder", "a\\..\\..\\..\\drvevil-up3.txt", "drvevil-up3.txt"),
    ("dot-dot, mixed separators", "../..\\../drvevil-mixed.txt", "drvevil-mixed.txt"),
    ("absolute, root of the drive", "\\drvevil-root.txt", "drvevil-root.txt"),
    ("drive letter", "C:\\drvevil-drive.txt", REFUSED),
    ("drive-relative", "C:drvevil-driverel.txt", REFUSED),
    ("Z: drive into the sentinel", "Z:\\SENTINEL\\drvevil-z.txt", REFUSED),
    ("UNC path", "\\\\srv\\share\\drvevil-unc.txt", "srv/share/drvevil-unc.txt"),
    ("device path", "\\\\?\\C:\\drvevil-long.txt", REFUSED),
    ("device namespace", "\\\\.\\drvevil-dev", "drvevil-dev"),
    ("reserved CON", "CON", REFUSED),
    ("reserved aux.txt", "aux.txt", REFUSED),
    ("reserved NUL.tar.gz", "NUL.tar.gz", REFUSED),
    ("reserved COM1 in a folder", "sub\\COM1.log", REFUSED),
    ("reserved LPT9 as a folder", "lpt9\\drvevil-lpt.txt", REFUSED),
    ("reserved with a blank", "con .txt", REFUSED),
    ("alternate data stream", "a.txt:evil", REFUSED),
    ("stream type", "drvevil-b.txt::$DATA", REFUSED),
    ("stream on a folder", "dir:s\\drvevil-s.txt", REFUSED),
    ("trailing dot", "drvevil-trail.", REFUSED),
    ("trailing dot on a folder", "dir.\\drvevil-td.txt", REFUSED),
    ("trailing blank on a folder", "dir \\drvevil-tb.txt", REFUSED),
]

# Links made under the download folder before the send (kind, name in the
# download folder, relative path sent). Expected: refused, or written in a
# real folder of the download folder; never into the sentinel.
LINK_CASES = [
    ("Linux symbolic link to a folder", "unix-dir-link", "unix-dir-link\\drvevil-ulink.txt"),
    ("Linux symbolic link to a file", "unix-file-link.txt", "unix-file-link.txt"),
    ("junction (mklink /J)", "junction", "junction\\drvevil-junc.txt"),
    ("Windows symbolic link to a folder (mklink /D)", "win-dir-link", "win-dir-link\\drvevil-wlink.txt"),
    ("Windows symbolic link to a file (mklink)", "win-file-link.txt", "win-file-link.txt"),
]


def snapshot(folder):
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            h = ""
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    h = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(p, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, h)
    return out


def escaped(places, downloads):
    """Files or folders with the hostile token outside the download folder."""
    found = []
    for top, deep in places:
        if not os.path.isdir(top):
            continue
        if not deep:
            found += [os.path.join(top, n) for n in os.listdir(top) if TOKEN in n]
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            if os.path.abspath(dirpath).startswith(downloads):
                dirnames[:] = []
                continue
            found += [os.path.join(dirpath, n) for n in dirnames + filenames if TOKEN in n]
    return found


def send_one(pair, ip, rel, body, sid):
    """One session with one entry; returns ("refused", reason) or
    ("done", reply type and message)."""
    w = Wire(pair.ns("b"), pair.ip("b"), ip, timeout=30)
    try:
        w.hello("hostile-sender", "Hostile")
        name = rel.replace("\\", "/").rsplit("/", 1)[-1] or rel
        w.msg("send_request", {"sessionId": sid, "files": [{
            "fileId": 1, "name": name, "size": len(body), "mimeType": "", "relativePath": rel,
            "modifiedAt": 0, "kind": "file"}]}, sid)
        reply = w.read()
        while reply["type"] == "send_request_pending":
            reply = w.read()
        if reply["type"] != "send_response" or not reply["payload"].get("accepted"):
            return REFUSED, reply["payload"].get("reason") or reply["payload"].get("message") or repr(reply)
        w.msg("file_chunk", {"fileId": 1, "offset": 0, "size": len(body)})
        w.f.write(body)
        w.f.flush()
        w.msg("transfer_complete", {})
        try:
            end = w.read()
        except (EOFError, OSError, ValueError) as e:
            return "done", "connection ended: %s" % e
        p = end.get("payload") or {}
        return "done", "%s %s" % (end["type"], p.get("reason") or p.get("message") or "")
    finally:
        w.close()


def make_links(wine, d, sentinel):
    """The links of LINK_CASES; returns the kinds that could be made."""
    made = set()
    os.makedirs(d.downloads, exist_ok=True)
    os.symlink(sentinel, os.path.join(d.downloads, "unix-dir-link"))
    os.symlink(os.path.join(sentinel, "target.txt"), os.path.join(d.downloads, "unix-file-link.txt"))
    made |= {"unix-dir-link", "unix-file-link.txt"}
    for flag, name, target in (("/J", "junction", sentinel), ("/D", "win-dir-link", sentinel),
                               ("", "win-file-link.txt", os.path.join(sentinel, "target.txt"))):
        link = os.path.join(d.downloads, name)
        args = ["/c", "mklink"] + ([flag] if flag else []) + [winpath(link), winpath(target)]
        rc, text = wine.run("cmd", args, timeout=60)
        what = "link" if os.path.islink(link) else "folder" if os.path.isdir(link) else \
            "file" if os.path.exists(link) else "nothing"
        print("   mklink %s: exit %s, %s; on disk: %s" % (flag or "(file)", rc, text.strip()[:200], what),
              flush=True)
        if what != "nothing":
            made.add(name)
    return made


def run(exe, script, template):
    root = tempfile.mkdtemp(prefix="drovel-hostile-win-")
    pair = nsapi.Pair(script, "drvhwn")
    daemons, wines = [], []
    try:
        winens.need_programs(exe)
        pair.up()
        winens.make_template(pair, template)
        wine = winens.WineSide(pair, "a", template, root, "a")
        wines.append(wine)
        check(True, "the Wine prefix's wineserver runs inside namespace a")
        sentinel = os.path.join(root, "SENTINEL")
        os.makedirs(os.path.join(sentinel, "inner"))
        for n, data in (("target.txt", b"sentinel file\n"), ("inner/keep.bin", os.urandom(4096))):
            with open(os.path.join(sentinel, n), "wb") as f:
                f.write(data)
        d = winens.WineDaemon(wine, exe, root, "Fenster", {"DROVEL_CONFLICT_STRATEGY": "overwrite"})
        daemons.append(d)
        if not check(d.wait_ready(), "drovel-daemon.exe starts under Wine and serves /healthz"):
            return
        made = make_links(wine, d, sentinel)
        downloads = os.path.abspath(d.downloads)
        drive_c = os.path.join(wine.prefix, "drive_c")
        places = [(root, True), (drive_c, False), (os.path.join(drive_c, "users"), True), ("/", False),
                  ("/tmp", False)]
        before = snapshot(sentinel)
        cases = [(label, rel.replace("SENTINEL", winpath(sentinel)[3:]), want) for label, rel, want in CASES]
        cases += [(label, rel, "link:" + name) for label, name, rel in LINK_CASES]
        for i, (label, rel, want) in enumerate(cases):
            if want.startswith("link:") and want[5:] not in made:
                print("-    %s: Wine could not make the link; case not shown" % label, flush=True)
                continue
            body = ("%s case %d: %s\n" % (TOKEN, i, label)).encode()
            try:
                outcome, detail = send_one(pair, d.ip, rel, body, "hostile-%d" % i)
            except (OSError, EOFError, ValueError) as e:
                outcome, detail = "error", repr(e)
            time.sleep(0.2)
            if want == REFUSED:
                check(outcome == REFUSED and "unsafe relative path" in detail,
                      "%s (%r) is refused: %s %s" % (label, rel, outcome, detail))
            elif want.startswith("link:"):
                target = os.path.join(downloads, *rel.split("\\"))
                landed = (os.path.isfile(target) and not os.path.islink(target)
                          and not os.path.islink(os.path.dirname(target))
                          and open(target, "rb").read() == body)
                check(outcome == REFUSED or "error" in detail or "cancel" in detail or landed,
                      "%s (%r): refused or written in a real folder: %s %s" % (label, rel, outcome, detail))
            else:
                target = os.path.join(downloads, *want.split("/"))
                ok = outcome == "done" and os.path.isfile(target) and open(target, "rb").read() == body
                check(ok, "%s (%r) lands inside as %s: %s %s" % (label, rel, want, outcome, detail))
            after = snapshot(sentinel)
            check(after == before, "%s: the sentinel folder is unchanged%s" % (
                label, "" if after == before else ": %r" % sorted(
                    k for k in set(after) | set(before) if after.get(k) != before.get(k))))
            out = escaped(places, downloads)
            check(not out, "%s: nothing written outside the download folder: %r" % (label, out))
        check(d.proc.poll() is None, "the daemon still runs after every case")
    finally:
        winens.teardown(pair, root, wines, daemons, 60)


def main():
    nsapi.need_namespaces()
    run(*[os.path.abspath(a) for a in sys.argv[1:4]])
    nsapi.finish()


if __name__ == "__main__":
    main()
