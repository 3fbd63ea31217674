#!/usr/bin/env python3
"""Fails on a text item of the app's QML that does not set its textFormat.

  check_text_format.py APP_DIR

Every Text, Label, TextArea and TextEdit (plain or qualified, such as
T.Label) must set `textFormat:` in its own block. Text items default to
AutoText, which renders anything that looks like markup as rich text; a peer
name, file name or received text must never be able to do that, and an
explicit setting on every item keeps that true as screens grow.
"""
import os
import re
import sys

TYPES = {"Text", "Label", "TextArea", "TextEdit"}
SKIP_DIRS = {"tools", "node_modules"}
DECL = re.compile(r"(?:[A-Za-z_][A-Za-z0-9_]*\.)?([A-Z][A-Za-z0-9_]*)\s*\{$")


def strip_comments_and_strings(src):
    """Blanks out comments and string contents, keeping offsets and lines."""
    out, i, n = [], 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in src[i:j]))
            i = j
        elif c in "\"'`":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check(path):
    src = strip_comments_and_strings(open(path, encoding="utf-8").read())
    problems = []
    for m in re.finditer(r"(?:[A-Za-z_][A-Za-z0-9_]*\.)?[A-Z][A-Za-z0-9_]*\s*\{", src):
        name = DECL.match(m.group(0)).group(1)
        if name not in TYPES:
            continue
        # A declaration starts a line or follows ":" (a property's value).
        before = src[:m.start()].rstrip(" \t")
        if before and before[-1] not in "\n{;:":
            continue
        depth, i, own = 1, m.end(), []
        while i < len(src) and depth:
            ch = src[i]
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
            elif depth == 1:
                own.append(ch)
            i += 1
        if not re.search(r"(^|[\s;{])textFormat\s*:", "".join(own)):
            line = src.count("\n", 0, m.start()) + 1
            problems.append(f"{path}:{line}: {name} without textFormat")
    return problems


def main():
    app_dir = sys.argv[1]
    problems, count = [], 0
    for root, dirs, files in os.walk(app_dir):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(".qml"):
                count += 1
                problems += check(os.path.join(root, name))
    if problems:
        print("\n".join(problems))
        return 1
    print(f"{count} QML files: every text item sets textFormat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
