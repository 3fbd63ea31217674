#!/usr/bin/env python3
"""Fails when the Chinese translation file is out of step with the sources.

  check_translations.py LUPDATE APP_DIR TS_FILE

Runs lupdate over the app's C++ and QML sources into a copy of TS_FILE and
lists every text that lupdate finds new (unfinished), gone from the sources
(vanished or obsolete), or given plural forms, which the app does not use.
The committed file is never changed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SKIP_DIRS = {"tools", "testsupport", "node_modules"}
SUFFIXES = (".cpp", ".h", ".qml", ".js")


def sources(app_dir):
    for root, dirs, files in os.walk(app_dir):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(SUFFIXES) and not name.endswith("_test.cpp"):
                yield os.path.join(root, name)


def main():
    lupdate, app_dir, ts_file = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(ts_file))
        shutil.copyfile(ts_file, copy)
        listing = os.path.join(tmp, "sources.lst")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("\n".join(sources(app_dir)) + "\n")
        run = subprocess.run([lupdate, "-locations", "none", "@" + listing, "-ts", copy],
                             capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            print(run.stdout, run.stderr, sep="\n")
            return 1
        problems = []
        for context in ET.parse(copy).getroot().iter("context"):
            ctx = context.findtext("name")
            for message in context.iter("message"):
                source = message.findtext("source")
                translation = message.find("translation")
                kind = translation.get("type") if translation is not None else "missing"
                if kind in ("unfinished", "vanished", "obsolete", "missing"):
                    problems.append(f"{kind}: {ctx}: {source!r}")
                elif message.get("numerus") == "yes":
                    problems.append(f"plural form: {ctx}: {source!r}")
                elif not (translation.text or "").strip():
                    problems.append(f"empty translation: {ctx}: {source!r}")
        if problems:
            print(f"{ts_file} is out of step with the sources:")
            print("\n".join(problems))
            return 1
        print(f"{ts_file}: complete")
        return 0


if __name__ == "__main__":
    sys.exit(main())
