#!/usr/bin/env python3
"""Fails when the translation files are out of step with the sources.

  check_translations.py LUPDATE APP_DIR TS_FILE [PLURALS_TS_FILE]

Runs lupdate over the app's C++ and QML sources into a copy of TS_FILE and
lists every text that lupdate finds new (unfinished), gone from the sources
(vanished or obsolete), or left with an empty translation or plural form.
PLURALS_TS_FILE holds the English plural forms of the counted texts
("%n file(s)" -> "%n file" / "%n files"): exactly the counted texts that
lupdate found, each with two forms. The committed files are never changed.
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


def messages(ts_file):
    """(context, source, message element) of every message of ts_file."""
    for context in ET.parse(ts_file).getroot().iter("context"):
        ctx = context.findtext("name")
        for message in context.iter("message"):
            yield ctx, message.findtext("source"), message


def plural_problems(ctx, source, message, count):
    """What is wrong with the plural forms of one message (count forms)."""
    translation = message.find("translation")
    forms = [f.text or "" for f in translation.iter("numerusform")] if translation is not None else []
    if len(forms) != count or any(not f.strip() for f in forms):
        return [f"plural forms ({len(forms)} of {count}, or empty): {ctx}: {source!r}"]
    if "%n" in source and any("%n" not in f for f in forms):
        return [f"plural form without %n: {ctx}: {source!r}"]
    return []


def main():
    lupdate, app_dir, ts_file = sys.argv[1:4]
    plurals_file = sys.argv[4] if len(sys.argv) > 4 else None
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
        counted = set()
        for ctx, source, message in messages(copy):
            translation = message.find("translation")
            kind = translation.get("type") if translation is not None else "missing"
            if kind in ("unfinished", "vanished", "obsolete", "missing"):
                problems.append(f"{kind}: {ctx}: {source!r}")
            elif message.get("numerus") == "yes":
                counted.add((ctx, source))
                problems += plural_problems(ctx, source, message, 1)  # Chinese has one form
            elif not (translation.text or "").strip():
                problems.append(f"empty translation: {ctx}: {source!r}")
        if problems:
            print(f"{ts_file} is out of step with the sources:")
            print("\n".join(problems))
        else:
            print(f"{ts_file}: complete")
    if plurals_file:
        # The English file holds the counted texts, each with its two forms,
        # and nothing else.
        english = []
        seen = set()
        for ctx, source, message in messages(plurals_file):
            seen.add((ctx, source))
            if (ctx, source) not in counted:
                english.append(f"not a counted text of the sources: {ctx}: {source!r}")
            else:
                english += plural_problems(ctx, source, message, 2)
        english += [f"missing: {ctx}: {source!r}" for ctx, source in sorted(counted - seen)]
        if english:
            print(f"{plurals_file} is out of step with the sources:")
            print("\n".join(english))
        else:
            print(f"{plurals_file}: complete")
        problems += english
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
