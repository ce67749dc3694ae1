#!/usr/bin/env python3
"""Fails when the engineer's documents name a file, folder or class the repository no longer has.

    check_doc_paths.py ROOT              checks CONTRIBUTING.md and docs/*.md below ROOT
    check_doc_paths.py --self-test ROOT  runs the table of rule cases below against ROOT

What counts, in one place (docs/testing.md repeats it):

- Code spans (text between single backticks on one line) and fenced blocks (between ``` lines) are read;
  other prose is not. Both are split into words at white space; quotes, brackets and trailing
  punctuation around a word are dropped. A line outside a fenced block with an odd number of backticks
  fails: a span broken across lines would not be read.
- A path is a word of a code span that contains "/" or ends in a known extension, or a word of a fenced
  block that ends in a known extension. Skipped: words starting with "/", "-", "~" or "build" (system
  paths, options, build outputs) and words holding "<", ">", "*", "$", "=", "://" or "..." (placeholders,
  globs, variables, settings, URLs).
- A path exists when a file or folder of the repository (outside .git and build*/) is that path or ends
  with "/" + that path, so "Tea.h", "encrypt/Tea.h" and "kernel/src/tunnel_launcher/encrypt/Tea.h" all
  name the same file. A trailing "/" asks for a folder.
- A class name is a code span that is one C++ name: optional lower-case namespaces ("jx::net::"), a name
  that starts with an upper-case letter and holds a lower-case one, optionally "::member" and "()".
  It exists when a .h or .cpp file declares it (class, struct, enum, using) or uses it as a GoogleTest
  suite (TEST, TEST_F, TEST_P), or a CMakeLists.txt adds a CTest test of that name.
"""

import os
import re
import sys

KNOWN_EXTENSIONS = (".h", ".cpp", ".c", ".in", ".cmake", ".md", ".json", ".map", ".txt", ".py", ".sh")
SKIP_PREFIXES = ("/", "-", "~", "build")
SKIP_PARTS = ("<", ">", "*", "$", "=", "://", "...")
LEADING = "\"'([{"
TRAILING = "\"'.,;:!?)]}"
PRUNED_AT_ROOT = (".git", ".cache")

CODE_SPAN = re.compile(r"`([^`]+)`")
CLASS_SPAN = re.compile(r"^(?:[a-z][a-z0-9_]*::)*([A-Z][A-Za-z0-9_]*)(?:::~?[A-Za-z_][A-Za-z0-9_]*)*(?:\(\))?$")
DECLARATION = re.compile(
    r"\b(?:class|struct|union|enum(?:\s+class)?|using)\s+([A-Z][A-Za-z0-9_]*)\b"
    r"|\bTEST(?:_F|_P)?\(\s*([A-Z][A-Za-z0-9_]*)\s*,")
CTEST_NAME = re.compile(r"\badd_test\(\s*NAME\s+([A-Za-z0-9_]+)")


def document_files(root):
    files = [os.path.join(root, "CONTRIBUTING.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    return [f for f in files if os.path.isfile(f)]


class RepositoryIndex:
    """Every path suffix of the repository's files and folders, and every declared class name."""

    def __init__(self, root):
        self.suffixes = set()
        self.folder_suffixes = set()
        self.names = set()
        for directory, folders, files in os.walk(root):
            relative = os.path.relpath(directory, root)
            if relative == ".":
                relative = ""
                folders[:] = [f for f in folders if f not in PRUNED_AT_ROOT and not f.startswith("build")]
            else:
                self._add(relative, self.folder_suffixes)
            for name in files:
                path = os.path.join(relative, name) if relative else name
                self._add(path, self.suffixes)
                if name.endswith((".h", ".cpp")):
                    self._scan(os.path.join(directory, name), DECLARATION)
                elif name == "CMakeLists.txt":
                    self._scan(os.path.join(directory, name), CTEST_NAME)

    @staticmethod
    def _add(path, into):
        parts = path.replace(os.sep, "/").split("/")
        for i in range(len(parts)):
            into.add("/".join(parts[i:]))

    def _scan(self, path, pattern):
        with open(path, encoding="utf-8", errors="replace") as f:
            for match in pattern.finditer(f.read()):
                self.names.update(g for g in match.groups() if g)

    def has_path(self, path):
        if path.endswith("/"):
            return path.rstrip("/") in self.folder_suffixes
        return path in self.suffixes or path in self.folder_suffixes


def clean(word):
    return word.lstrip(LEADING).rstrip(TRAILING)


def is_path(word, in_fence):
    if not word or word.startswith(SKIP_PREFIXES) or any(p in word for p in SKIP_PARTS):
        return False
    if word.endswith(KNOWN_EXTENSIONS):
        return True
    return not in_fence and "/" in word


def references(text):
    """(line number, kind, token) for every path and class name the text names, and every line whose code
    spans cannot be read; kind is "path", "class" or "unpaired"."""
    found = []
    in_fence = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence:
            words = [clean(w) for w in line.split()]
            found += [(number, "path", w) for w in words if is_path(w, True)]
            continue
        if line.count("`") % 2:
            found.append((number, "unpaired", line.strip()))
            continue
        for span in CODE_SPAN.findall(line):
            words = [clean(w) for w in span.split()]
            found += [(number, "path", w) for w in words if is_path(w, False)]
            match = CLASS_SPAN.match(span.strip())
            if match and re.search("[a-z]", match.group(1)):
                found.append((number, "class", match.group(1)))
    return found


def problems(text, index):
    """(line number, token, message) for every reference that names nothing."""
    out = []
    for number, kind, token in references(text):
        if kind == "path" and not index.has_path(token):
            out.append((number, token, "path `%s` names no file or folder of the repository" % token))
        elif kind == "class" and token not in index.names:
            out.append((number, token, "class `%s` is declared nowhere in the sources" % token))
        elif kind == "unpaired":
            out.append((number, token, "odd number of backticks: keep each code span on one line"))
    return out


def check(root):
    index = RepositoryIndex(root)
    files = document_files(root)
    if not files:
        print("no documents found below %s" % root)
        return 1
    failures = 0
    counted = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        counted += len(references(text))
        for number, _, message in problems(text, index):
            print("%s:%d: %s" % (os.path.relpath(path, root), number, message))
            failures += 1
    if failures:
        print("%d reference(s) name nothing: fix the document or the name" % failures)
        return 1
    print("%d references in %d documents all name something in the repository" % (counted, len(files)))
    return 0


# The rules as rows: a line of a document, whether it sits in a fenced block, and the tokens that must
# be reported missing from this repository.
SELF_TEST_ROWS = [
    ("existing path", "see `kernel/src/tunnel_launcher/encrypt/Tea.h`", False, []),
    ("path by its tail", "include `\"encrypt/Tea.h\"` or `Tea.h`.", False, []),
    ("missing path", "see `kernel/src/NoSuchFile.h`", False, ["kernel/src/NoSuchFile.h"]),
    ("missing script", "run `scripts/no-such-script --fast`", False, ["scripts/no-such-script"]),
    ("folder", "below `jx6/modules/net/` and `tests/`", False, []),
    ("file asked as folder", "`README.md/`", False, ["README.md/"]),
    ("skipped words", "`build-test/bin/core_tests` `/etc/hosts` `fuzz/corpus/<target>/` `jx6/modules/*`"
     " `-DPROTECT_SERVICE_CONFIG=x/y.json` `$HOME/.local` `http://example.invalid/a.h`", False, []),
    ("prose is not read", "the file kernel/src/NoSuchFile.h in plain prose", False, []),
    ("fence reads extensions only", "NoSuchFile.cpp ─► HTTP/1.1 a/b", True, ["NoSuchFile.cpp"]),
    ("existing class", "`tunnel::TcpForward` and `jx::net::SocketEventSelector::runOnce`", False, []),
    ("class with member", "`Timer::advanceTestClock`", False, []),
    ("missing class", "`tunnel::NoSuchForward`", False, ["NoSuchForward"]),
    ("test suite and CTest name", "`SizeHeaderStreamTest` `DocPaths`", False, []),
    ("not class names", "`PROTECT_TSAN` `URL` `protect_start` `runOnce(100)`", False, []),
    ("span broken across lines", "replay with `build-fuzz/bin/fuzz_x", False,
     ["replay with `build-fuzz/bin/fuzz_x"]),
]


def self_test(root):
    index = RepositoryIndex(root)
    failed = 0
    for name, line, in_fence, expected in SELF_TEST_ROWS:
        text = "```\n%s\n```\n" % line if in_fence else line + "\n"
        missing = [token for _, token, _ in problems(text, index)]
        if missing != expected:
            print("row '%s': reported %s, expected %s" % (name, missing, expected))
            failed += 1
    if failed:
        return 1
    print("%d rule cases pass" % len(SELF_TEST_ROWS))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) == 2:
        return check(argv[1])
    print("\n".join(__doc__.splitlines()[2:4]), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
