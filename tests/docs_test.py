#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every link, anchor, repository path and command in README.md and docs/*.md
resolves in this tree.

    tests/docs_test.py [ROOT]     # ROOT: the repository, by default this file's

Outside code, each relative link or image, [text](path) or [text](path#anchor)
(and each reference definition, [name]: path), must name a file or folder of
the repository, and an anchor a heading of that Markdown file, by GitHub's
rule: lowercased, punctuation but '-' and '_' removed, spaces made '-', a
repeated heading's anchor numbered -1, -2, ...

Inside code (a `span`, a fenced or an indented block), each word that starts
with one of PREFIXES is a path of the repository and must exist (a word with
'*' or '...' in it must match one at least). Such a word is a command, and
must be an executable file, when it stands first in a command (first on a
line of a block, or first in a span of several words; also after &&, ||, ;
or |, and past sudo and NAME=value), or when it names a file with no
extension straight in scripts/, bench/ or .ci/.

Every page in docs/ must be linked from README.md. Each finding is one line,
FILE:LINE: what TARGET; the exit status is 1 when there is any.
"""
import glob
import os
import re
import sys
import urllib.parse

PREFIXES = ("scripts/", "bench/", "tests/", ".ci/", "cmd/", "pkg/", "fuzz/",
            "packaging/", "deploy/", "debian/", "docs/")
COMMAND_DIRS = ("scripts", "bench", ".ci")
SEPARATORS = {"&&", "||", ";", "|"}

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
SPAN = re.compile(r"`((?:[^`\n]|\n(?![ \t]*\n))+)`")
LINK = re.compile(r"!?\[((?:[^\]\\]|\\.)*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^[ ]{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def split_code(text):
    """The text with its code blocks blanked, line for line, and the blocks'
    lines as (line number, text)."""
    prose, code = [], []
    fenced = False
    previous_blank, previous_code = True, False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            prose.append("")
            previous_blank, previous_code = False, False
            continue
        indented = line.startswith("    ") and line.strip() and (previous_blank or previous_code)
        if fenced or indented:
            code.append((number, line))
            prose.append("")
            previous_code = True
        else:
            prose.append(line)
            previous_code = previous_code and not line.strip()
        previous_blank = not line.strip()
    return "\n".join(prose), code


def slug(heading):
    heading = re.sub(r"!?\[((?:[^\]\\]|\\.)*)\]\([^)]*\)", r"\1", heading)
    heading = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return heading.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        prose, _ = split_code(open(path, encoding="utf-8").read())
        seen, found = {}, set()
        for line in prose.split("\n"):
            match = HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


class Checker:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.failures = []
        self.links = 0
        self.paths = 0

    def fail(self, name, line, what):
        self.failures.append(f"{name}:{line}: {what}")

    def inside(self, path):
        return os.path.commonpath([self.root, os.path.realpath(path)]) == self.root

    def link(self, name, line, target):
        self.links += 1
        if SCHEME.match(target) or target.startswith("//"):
            return None
        here = os.path.join(self.root, name)
        path, _, anchor = urllib.parse.unquote(target).partition("#")
        full = os.path.normpath(os.path.join(os.path.dirname(here), path)) if path else here
        if not self.inside(full):
            self.fail(name, line, f"link outside the repository: {target}")
        elif not os.path.exists(full):
            self.fail(name, line, f"dead link: {target} (no such file)")
        elif anchor and not full.endswith(".md"):
            self.fail(name, line, f"dead link: {target} (an anchor into a file that is not Markdown)")
        elif anchor and anchor not in anchors(full):
            self.fail(name, line, f"dead link: {target} (no heading #{anchor} in {os.path.relpath(full, self.root)})")
        return full

    def code(self, name, line, text, span):
        words = text.split()
        first = True
        for index, word in enumerate(words):
            if word in SEPARATORS:
                first = True
                continue
            if first and (word == "sudo" or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", word)):
                continue
            command = first and (not span or len(words) > index + 1)
            first = False
            word = word.lstrip("<>(\"'").rstrip(".,;:)\"'")
            if not word.startswith(PREFIXES):
                continue
            self.paths += 1
            self.path(name, line, word, command)

    def path(self, name, line, word, command):
        full = os.path.join(self.root, word)
        if "*" in word or "..." in word:
            pattern = full.replace("...", "*")
            if not glob.glob(pattern):
                self.fail(name, line, f"no path matches: {word}")
            return
        if not self.inside(full) or not os.path.exists(full):
            self.fail(name, line, f"no such path: {word}")
            return
        parts = word.split("/")
        named = len(parts) == 2 and parts[0] in COMMAND_DIRS and "." not in parts[1]
        if (command or named) and not os.path.isdir(full):
            if not os.path.isfile(full) or not os.access(full, os.X_OK):
                self.fail(name, line, f"not an executable command: {word}")

    def page(self, name):
        text = open(os.path.join(self.root, name), encoding="utf-8").read()
        prose, code = split_code(text)
        for number, line in code:
            self.code(name, number, line, span=False)
        spans = []
        for match in SPAN.finditer(prose):
            number = prose.count("\n", 0, match.start()) + 1
            self.code(name, number, match.group(1), span=True)
            spans.append(match.span())
        # The spans blanked (keeping their line breaks), so that a link in code is not read as one.
        chars = list(prose)
        for start, end in spans:
            for i in range(start, end):
                if chars[i] != "\n":
                    chars[i] = " "
        prose = "".join(chars)
        targets = set()
        for match in LINK.finditer(prose):
            number = prose.count("\n", 0, match.start(2)) + 1
            targets.add(self.link(name, number, match.group(2)))
        for match in REFERENCE.finditer(prose):
            number = prose.count("\n", 0, match.start(1)) + 1
            targets.add(self.link(name, number, match.group(1)))
        return targets


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    checker = Checker(root)
    pages = ["README.md"] + sorted(os.path.relpath(p, checker.root)
                                   for p in glob.glob(os.path.join(checker.root, "docs", "*.md")))
    linked = set()
    for name in pages:
        found = checker.page(name)
        if name == "README.md":
            linked = found
    for name in pages[1:]:
        if os.path.join(checker.root, name) not in linked:
            checker.fail("README.md", 1, f"no link to the page {name}")
    for failure in checker.failures:
        print(failure)
    print(f"docs: {len(pages)} pages, {checker.links} links, {checker.paths} paths in code;"
          f" {len(checker.failures)} dead")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
