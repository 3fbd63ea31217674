#!/usr/bin/env python3
"""The Windows app under Wine beside a Linux daemon, once in English and
once in Chinese.

Each pass makes a namespace pair; in side a a private Wine prefix (its
wineserver inside the namespace, winens.WineSide) and an Xvfb display, where
app_windows_e2e.exe (the real window and QML, tests/windows/app_e2e.cpp)
starts drovel-daemon.exe itself; in side b the Linux drovel-daemon ("Beta").
The window must list Beta; once it says it is ready, Beta sends a file
through its API to the Windows side, which must land there byte for byte.
Qt Quick draws with OpenGL under Wine (QSG_RHI_BACKEND): Wine cannot
compile the shaders of the default Direct3D 11 backend. Screenshots go to
SCREENSHOT_DIR as windows-<step>-<look>-<locale>.png.

Needs root for the namespaces (exit 77 = skipped otherwise). Everything it
makes (namespaces, processes, Wine prefixes, folders) is removed on every
way out.

Usage: app_wine.py E2E_EXE DAEMON_EXE LINUX_DAEMON NETNS_PAIR WINE_TEMPLATE WINEPATH SCREENSHOT_DIR [LOCALE]
"""
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winens  # noqa: E402
from winens import nsapi, winpath  # noqa: E402
from nsapi import Daemon, Pair, check  # noqa: E402

FILE_SIZE = 3 * (1 << 20) + 17
FILE_NAME = "来自 Linux.bin"


def start_xvfb(pair, root):
    """An Xvfb display in side a; its number."""
    for _ in range(20):
        n = random.randint(200, 900)
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            continue
        log = open(os.path.join(root, "xvfb.log"), "wb")
        p = subprocess.Popen(pair.exec_argv("a", ["Xvfb", ":%d" % n, "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                                                  "+extension", "GLX"]),
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if nsapi.wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or p.poll() is not None, 30) and \
                p.poll() is None:
            return p, n
        p.kill()
        p.wait()
    raise RuntimeError("no Xvfb display could be started")


def install_fonts(prefix):
    """Tahoma (fonts-wine) for the Latin texts, as on Windows; Chinese falls
    back to the host's fonts, which Wine sees through fontconfig."""
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for f in glob.glob("/usr/share/wine/fonts/tahoma*.ttf"):
        shutil.copy(f, fonts)


def one_pass(args, locale):
    e2e, daemon_exe, linux_daemon, script, template, winepath_value, shots = args
    root = tempfile.mkdtemp(prefix="drovel-winapp-")
    os.chmod(root, 0o755)
    pair = Pair(script, "drvwapp")
    wines, daemons, procs = [], [], []
    try:
        pair.up()
        winens.make_template(pair, template)
        wine = winens.WineSide(pair, "a", template, root, "alpha")
        wines.append(wine)
        install_fonts(wine.prefix)
        xvfb, display = start_xvfb(pair, root)
        procs.append(xvfb)

        beta = Daemon(pair, "b", linux_daemon, root, "Beta")
        daemons.append(beta)
        check(beta.wait_ready(30), "the Linux daemon is ready")
        _, me = beta.get("/self")
        key = me.get("DeviceID", "")
        check(bool(key), "the Linux daemon has a device id")

        payload = os.urandom(FILE_SIZE)
        src = os.path.join(root, "outbox", FILE_NAME)
        nsapi.write_file(src, payload)

        wine_bin, _ = winens.wine_binaries()
        env = dict(wine.env)
        env.update({
            "DISPLAY": ":%d" % display,
            "WINEPATH": winepath_value,
            "QSG_RHI_BACKEND": "opengl",
            "DROVEL_DAEMON_PATH": winpath(daemon_exe),
            "DROVEL_SCREENSHOT_DIR": winpath(shots),
            "DROVEL_E2E_LOCALE": locale,
            "DROVEL_E2E_ROOT": winpath(root),
            "DROVEL_E2E_PEER_KEY": key,
            "DROVEL_E2E_FILE_NAME": FILE_NAME,
            "DROVEL_E2E_FILE_SIZE": str(FILE_SIZE),
        })
        wine.check_contained()
        log_path = os.path.join(root, "app.log")
        # QtTest under Wine writes nothing to a standard output that is not
        # a console: its log goes to a file.
        qtest_log = os.path.join(root, "qtest.txt")
        with open(log_path, "wb") as log:
            app = subprocess.Popen(pair.exec_argv("a", [wine_bin, e2e, "-o", winpath(qtest_log) + ",txt"]),
                                   env=env, cwd=root,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            procs.append(app)
            ready = os.path.join(root, "ready")
            if nsapi.wait_until(lambda: os.path.exists(ready) or app.poll() is not None, 300) and \
                    os.path.exists(ready):
                status, r = beta.post("/tasks/send-local", {"target": pair.ip("a"), "paths": [src]})
                check(status == 200 and r.get("ok") is True, "Beta's send to the Windows side is accepted: %r" % r)
            try:
                rc = app.wait(timeout=400)
            except subprocess.TimeoutExpired:
                app.kill()
                rc = app.wait()
        for path in (log_path, qtest_log):
            if os.path.exists(path):
                print(open(path, "rb").read().decode("utf-8", "replace"), flush=True)
        check(rc == 0, "the Windows app test passed (%s, status %s)" % (locale, rc))
        landed = os.path.join(root, "windows-downloads", FILE_NAME)
        check(os.path.exists(landed) and open(landed, "rb").read() == payload,
              "the file from Linux landed byte for byte on the Windows side")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        winens.teardown(pair, root, wines, daemons)


def main():
    nsapi.need_namespaces()
    if len(sys.argv) < 8:
        print(__doc__)
        sys.exit(2)
    args = sys.argv[1:8]
    winens.need_programs(args[0], args[1], args[2])
    os.makedirs(args[6], exist_ok=True)
    locales = sys.argv[8:9] or ["en", "zh"]
    for locale in locales:
        print("== pass", locale, time.strftime("%H:%M:%S"), flush=True)
        one_pass(args, locale)
    nsapi.finish()


if __name__ == "__main__":
    main()
