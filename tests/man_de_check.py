#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fails unless each German manual page is whole and true to its English one.

For each page: its PO file, brought up to date with the English page as it
is now (in a copy), has every paragraph translated and none fuzzy; the German
page as built renders without a warning; it has the English page's requests
in the same order; and the seven's own texts it quotes, and its examples, are
the English page's byte for byte, but for the names of what the reader fills
in (an italic word such as I<child>). procwatch speaks the reader's language
on its screen, in its messages and in its pictures, so its page quotes those
in German; its log lines stay as they are, and po4a keeps them from drifting.

Usage: man_de_check.py ENGLISH PO GERMAN [ENGLISH PO GERMAN ...]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Font requests carry words, which po4a folds into the paragraph; every
# other request shapes the page.
FONTS = {"B", "I", "BR", "RB", "IR", "RI", "BI", "IB", "SM", "SB"}
QUOTE = re.compile(r"\\\(lq(.*?)\\\(rq", re.S)
SPEAKS_THE_READERS_LANGUAGE = {"procwatch.1"}
ITALIC = re.compile(r"I<(?:[^<>]|[A-Z]<[^<>]*>)*>")


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, check=False, **kwargs)


def unquote(text):
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}
    return re.sub(r'\\(.)', lambda m: escapes.get(m.group(1), "\\" + m.group(1)), text)


def entries(po):
    """(flags, type, msgid, msgstr) of each live entry, the header left out."""
    found = []
    with open(po, encoding="utf-8") as file:
        blocks = file.read().split("\n\n")
    for block in blocks:
        fields = {"flags": "", "type": "", "msgid": None, "msgstr": None}
        current = None
        for line in block.splitlines():
            if line.startswith("#,"):
                fields["flags"] += line[2:]
            elif line.startswith("#. type:"):
                fields["type"] = line[len("#. type:"):].strip()
            elif line.startswith("#"):
                continue
            elif line.startswith(("msgid ", "msgstr ")):
                current, _, rest = line.partition(" ")
                fields[current] = unquote(rest.strip()[1:-1])
            elif line.startswith('"') and current:
                fields[current] += unquote(line.strip()[1:-1])
        if fields["msgid"]:
            found.append((fields["flags"], fields["type"], fields["msgid"], fields["msgstr"]))
    return found


def requests(page):
    with open(page, encoding="utf-8") as file:
        names = [re.match(r"\.\s*([A-Za-z]*)", line).group(1) for line in file if line.startswith(".")]
    return [name for name in names if name and name not in FONTS]


def check(english, po, german, work):
    name = os.path.basename(english)
    problems = []
    current = os.path.join(work, os.path.basename(po))
    shutil.copy(po, current)
    updated = run(["po4a-updatepo", "-f", "man", "-M", "UTF-8", "-m", english, "-p", current])
    if updated.returncode != 0:
        return [f"{name}: po4a-updatepo failed: {updated.stderr}"]
    counted = run(["msgfmt", "--check", "--statistics", "-o", os.devnull, current], env={**os.environ, "LC_ALL": "C"})
    if counted.returncode != 0 or not re.fullmatch(r"[0-9]+ translated messages\.\n", counted.stderr):
        problems.append(f"{name}: {os.path.basename(po)} is behind the English page: {counted.stderr.strip()}")

    if not os.path.exists(german):
        return problems + [f"{name}: no German page at {german}"]
    # groff as for the English pages, its input read as UTF-8; then man as
    # the reader runs it, which finds the encoding itself.
    for command in (["groff", "-k", "-man", "-ww", "-z", german], ["man", "--warnings=w", "-l", german]):
        shown = run(command, env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        if shown.returncode != 0 or shown.stderr:
            problems.append(f"{name}: {' '.join(command)}: {shown.stderr.strip()}")
    if requests(english) != requests(german):
        problems.append(f"{name}: the German page's requests {requests(german)} are not the English page's "
                        f"{requests(english)}")

    for flags, kind, msgid, msgstr in entries(current):
        if not msgstr or name in SPEAKS_THE_READERS_LANGUAGE:
            continue
        english_texts = [ITALIC.sub("I<>", quoted) for quoted in QUOTE.findall(msgid)]
        german_texts = [ITALIC.sub("I<>", quoted) for quoted in QUOTE.findall(msgstr)]
        if sorted(english_texts) != sorted(german_texts):
            problems.append(f"{name}: quoted {german_texts} in place of {english_texts}")
        if "no-wrap" in flags and kind == "Plain text" and ITALIC.sub("I<>", msgid) != ITALIC.sub("I<>", msgstr):
            problems.append(f"{name}: example {msgstr!r} in place of {msgid!r}")
    return problems


def main():
    pages = sys.argv[1:]
    if not pages or len(pages) % 3:
        sys.exit("usage: man_de_check.py ENGLISH PO GERMAN [ENGLISH PO GERMAN ...]")
    problems = []
    with tempfile.TemporaryDirectory() as work:
        for index in range(0, len(pages), 3):
            problems += check(*pages[index:index + 3], work)
    for problem in problems:
        print(problem)
    print(f"{len(pages) // 3} German pages checked, {len(problems)} problems")
    sys.exit(1 if problems else 0)


main()
