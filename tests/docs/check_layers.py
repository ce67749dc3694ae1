#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not reach.

    check_layers.py ROOT              checks every library folder below ROOT against docs/architecture.md
    check_layers.py --self-test ROOT  runs the table of rule cases below (in a temporary tree)

What counts, in one place (docs/testing.md repeats it):

- The layer table is the table of docs/architecture.md whose head starts "| Folder | Library | May include".
  Each row names one folder (the first code span of its first cell) and, in its third cell, the folders
  it may include (its code spans; none for "nothing"). A folder may also include itself and, through the
  folders it names, whatever they may include. A named folder that has no row, a row whose folder does
  not exist, a cycle among the rows, and a folder holding an add_library() that has no row all fail.
- A source file (.h, .cpp) belongs to the row with the longest folder that holds it.
- Every quoted include is resolved against, in order: the file's own folder, kernel/src,
  jx6/modules/*/include, the module's own src/ (inside jx6/modules), sdk/src and sdk/include (inside
  sdk/), testbed/ (inside testbed/). The header found belongs to a row the same way; if that row is not
  one the file may reach, or the header lies in no row, the include fails.
- An include with a ".." part fails wherever it points. A quoted include that starts with "jx/" or
  "tunnel_" and resolves to no file fails. Other quoted includes that resolve to nothing (none today) and
  angle-bracket includes (system and third-party headers) are not checked.
- The host platform is called only by the platform layer: a word of PLATFORM_CALLS (the environment,
  the kernel's random generator, the descriptor limit, netlink) outside comments fails in any file of
  a row except those below PLATFORM_PLACES (docs/porting.md). Sockets, poll and epoll, threads and files
  are POSIX and allowed everywhere.
"""

import glob
import os
import re
import shutil
import sys
import tempfile

ARCHITECTURE = os.path.join("docs", "architecture.md")
TABLE_HEAD = re.compile(r"^\|\s*Folder\s*\|\s*Library\s*\|\s*May include")
CODE_SPAN = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ADD_LIBRARY = re.compile(r"^\s*add_library\(", re.M)
LIBRARY_TOPS = ("jx6", "kernel", "sdk", "testbed", "demo")
CHECKED_PREFIXES = ("jx/", "tunnel_")
PLATFORM_CALLS = re.compile(
    r"\b(getenv|secure_getenv|getrandom|getentropy|getrlimit|setrlimit|RLIMIT_NOFILE|AF_NETLINK|NETLINK_ROUTE)\b")
# The platform layer (its interfaces and the Linux implementations), and the core's default random source.
PLATFORM_PLACES = ("sdk/src/platform/", "jx6/modules/core/src/util/SystemRandom.cpp")
LINE_COMMENT = re.compile(r"//.*")
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def read_table(root):
    """The rows of the layer table as {folder: [folders it names]}, and the problems of the table."""
    path = os.path.join(root, ARCHITECTURE)
    if not os.path.isfile(path):
        return {}, ["%s: missing" % ARCHITECTURE]
    rows, problems, inside = {}, [], False
    for line in open(path, encoding="utf-8"):
        if TABLE_HEAD.match(line):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                if rows:
                    break
                continue
            cells = line.strip().strip("|").split("|")
            if set(cells[0].strip()) <= set("-: "):
                continue
            folder = CODE_SPAN.findall(cells[0])
            if len(cells) < 3 or not folder:
                problems.append("layer table: row without a folder: %s" % line.strip())
                continue
            rows[folder[0].rstrip("/")] = [f.rstrip("/") for f in CODE_SPAN.findall(cells[2])]
    if not rows:
        problems.append("%s: no layer table (a head starting '| Folder | Library | May include')" % ARCHITECTURE)
    for folder, named in rows.items():
        if not os.path.isdir(os.path.join(root, folder)):
            problems.append("layer table: folder %s does not exist" % folder)
        for other in named:
            if other not in rows:
                problems.append("layer table: %s names %s, which has no row" % (folder, other))
    return rows, problems


def reachable(rows):
    """Every row's folders it may reach (itself included), and the cycles found on the way."""
    reach, problems = {}, []

    def visit(folder, path):
        if folder in reach:
            return reach[folder]
        if folder in path:
            problems.append("layer table: cycle %s" % " -> ".join(path[path.index(folder):] + [folder]))
            return {folder}
        result = {folder}
        for other in rows.get(folder, []):
            if other in rows:
                result |= visit(other, path + [folder])
        reach[folder] = result
        return result

    for folder in rows:
        visit(folder, [])
    return reach, sorted(set(problems))


def owner(rows, relative):
    best = None
    for folder in rows:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_roots(root, relative):
    roots = ["kernel/src"] + sorted(
        os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "jx6", "modules", "*", "include")))
    parts = relative.split("/")
    if parts[:2] == ["jx6", "modules"] and len(parts) > 2:
        roots.append("jx6/modules/%s/src" % parts[2])
    if parts[0] == "sdk":
        roots += ["sdk/src", "sdk/include"]
    if parts[0] == "testbed":
        roots.append("testbed")
    return roots


def unlisted_libraries(root, rows):
    problems = []
    for top in LIBRARY_TOPS:
        for directory, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            text = open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8").read()
            folder = os.path.relpath(directory, root).replace(os.sep, "/")
            if ADD_LIBRARY.search(text) and folder not in rows:
                problems.append("layer table: library folder %s has no row" % folder)
    return problems


def check_includes(root, rows, reach):
    problems = []
    for folder in sorted(rows):
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                relative = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                if owner(rows, relative) != folder:
                    continue  # a nested row's file, checked under that row
                problems += check_file(root, rows, reach, relative)
    return problems


def platform_calls(root, relative):
    """A platform call outside the platform layer, one problem per line that makes one."""
    if relative.startswith(PLATFORM_PLACES):
        return []
    text = open(os.path.join(root, relative), encoding="utf-8", errors="replace").read()
    # Comments and strings go, keeping their line breaks, so a word in them is no call.
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    problems = []
    for number, line in enumerate(text.split("\n"), 1):
        match = PLATFORM_CALLS.search(LINE_COMMENT.sub("", STRING.sub('""', line)))
        if match:
            problems.append("%s:%d: calls the platform (%s) outside the platform layer" %
                            (relative, number, match.group(1)))
    return problems


def check_file(root, rows, reach, relative):
    problems = platform_calls(root, relative)
    here = owner(rows, relative)
    own_dir = os.path.dirname(relative)
    for number, line in enumerate(open(os.path.join(root, relative), encoding="utf-8", errors="replace"), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = match.group(1)
        where = "%s:%d: \"%s\"" % (relative, number, target)
        if ".." in target.split("/"):
            problems.append("%s climbs with '..'" % where)
            continue
        found = None
        for base in [own_dir] + include_roots(root, relative):
            candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(root, candidate)):
                found = candidate
                break
        if found is None:
            if target.startswith(CHECKED_PREFIXES):
                problems.append("%s names no file" % where)
            continue
        there = owner(rows, found)
        if there is None:
            problems.append("%s reaches %s, which lies in no layer" % (where, found))
        elif there not in reach[here]:
            problems.append("%s reaches %s (%s), which %s may not include" % (where, found, there, here))
    return problems


def check_tree(root):
    rows, problems = read_table(root)
    reach, cycles = reachable(rows)
    problems += cycles
    if problems:
        return problems
    return unlisted_libraries(root, rows) + check_includes(root, rows, reach)


def check(root):
    problems = check_tree(root)
    for problem in problems:
        print(problem)
    if problems:
        print("%d includes, rows or platform calls against the layer table of %s and docs/porting.md" %
              (len(problems), ARCHITECTURE))
        return 1
    print("every include follows the layer table of %s" % ARCHITECTURE)
    return 0


# A small tree per row: three layers in kernel/src, tunnel_top over tunnel_mid over tunnel_low.
BASE_TABLE = [("kernel/src/tunnel_low", []), ("kernel/src/tunnel_mid", ["kernel/src/tunnel_low"]),
              ("kernel/src/tunnel_top", ["kernel/src/tunnel_mid"])]
BASE_FILES = {"kernel/src/tunnel_low/Low.h": "", "kernel/src/tunnel_mid/Mid.h": "",
              "kernel/src/tunnel_top/Top.h": ""}

# name, table rows (None: the base), extra files {path: text}, expected problems (each a start of a line)
SELF_TEST_ROWS = [
    ("downward include", None, {"kernel/src/tunnel_mid/Mid.cpp": '#include "tunnel_low/Low.h"\n'}, []),
    ("below the layer below", None, {"kernel/src/tunnel_top/Top.cpp": '#include "tunnel_low/Low.h"\n'}, []),
    ("own folder by bare name", None, {"kernel/src/tunnel_mid/Mid.cpp": '#include "Mid.h"\n'}, []),
    ("system header", None, {"kernel/src/tunnel_low/Low.cpp": "#include <vector>\n#include \"zlib.h\"\n"}, []),
    ("upward include", None, {"kernel/src/tunnel_low/Low.cpp": '#include "tunnel_mid/Mid.h"\n'},
     ['kernel/src/tunnel_low/Low.cpp:1: "tunnel_mid/Mid.h" reaches']),
    ("two layers up, in a header", None, {"kernel/src/tunnel_low/Low2.h": '#pragma once\n#include "tunnel_top/Top.h"\n'},
     ['kernel/src/tunnel_low/Low2.h:2: "tunnel_top/Top.h" reaches']),
    ("climbing", None, {"kernel/src/tunnel_top/Top.cpp": '#include "../tunnel_low/Low.h"\n'},
     ['kernel/src/tunnel_top/Top.cpp:1: "../tunnel_low/Low.h" climbs']),
    ("missing header", None, {"kernel/src/tunnel_top/Top.cpp": '#include "tunnel_low/Gone.h"\n'},
     ['kernel/src/tunnel_top/Top.cpp:1: "tunnel_low/Gone.h" names no file']),
    ("nested row is its own layer", BASE_TABLE + [("kernel/src/tunnel_top/inner", ["kernel/src/tunnel_low"])],
     {"kernel/src/tunnel_top/inner/In.cpp": '#include "tunnel_mid/Mid.h"\n'},
     ['kernel/src/tunnel_top/inner/In.cpp:1: "tunnel_mid/Mid.h" reaches']),
    ("row naming an unknown folder", BASE_TABLE + [("kernel/src/tunnel_side", ["kernel/src/tunnel_gone"])],
     {"kernel/src/tunnel_side/S.h": ""}, ["layer table: kernel/src/tunnel_side names kernel/src/tunnel_gone"]),
    ("cycle in the table", [("kernel/src/tunnel_low", ["kernel/src/tunnel_mid"]),
                            ("kernel/src/tunnel_mid", ["kernel/src/tunnel_low"])], {}, ["layer table: cycle"]),
    ("library without a row", None, {"kernel/src/tunnel_new/CMakeLists.txt": "add_library(x STATIC x.cpp)\n"},
     ["layer table: library folder kernel/src/tunnel_new has no row"]),
    ("environment read outside the platform", None,
     {"kernel/src/tunnel_mid/Mid.cpp": '#include <cstdlib>\nconst char* h = std::getenv("HOME");\n'},
     ["kernel/src/tunnel_mid/Mid.cpp:2: calls the platform (getenv)"]),
    ("descriptor limit read outside the platform", None,
     {"kernel/src/tunnel_low/Low.cpp": "int f() {\n  rlimit r;\n  return getrlimit(RLIMIT_NOFILE, &r);\n}\n"},
     ["kernel/src/tunnel_low/Low.cpp:3: calls the platform (getrlimit)"]),
    ("netlink and random bytes in a header", None,
     {"kernel/src/tunnel_top/Top2.h": "int s = socket(AF_NETLINK, 3, 0);\nint n = getrandom(b, 4, 0);\n"},
     ["kernel/src/tunnel_top/Top2.h:1: calls the platform (AF_NETLINK)",
      "kernel/src/tunnel_top/Top2.h:2: calls the platform (getrandom)"]),
    ("platform words in comments and strings", None,
     {"kernel/src/tunnel_mid/Mid.cpp": '// getenv\n/* getrandom\n AF_NETLINK */ int x;\nconst char* t = "getrlimit";\n'}, []),
    ("a word that only contains one", None, {"kernel/src/tunnel_mid/Mid.cpp": "int mygetenv();\n"}, []),
    ("the platform layer calls the platform", BASE_TABLE + [("sdk", [])],
     {"sdk/src/platform/LinuxThing.cpp": 'const char* h = getenv("HOME");\nint s = socket(AF_NETLINK, 3, 0);\n'},
     []),
    ("the platform layer's folder name alone is no pass", BASE_TABLE + [("sdk", [])],
     {"sdk/src/service/Thing.cpp": 'const char* h = getenv("HOME");\n'},
     ["sdk/src/service/Thing.cpp:1: calls the platform (getenv)"]),
]


def write_tree(directory, table, files):
    lines = ["# Layers", "", "| Folder | Library | May include |", "|---|---|---|"]
    for folder, named in table:
        lines.append("| `%s` | x | %s |" % (folder, ", ".join("`%s`" % n for n in named) or "nothing"))
    for path, text in dict(BASE_FILES, **{ARCHITECTURE: "\n".join(lines) + "\n"}, **files).items():
        full = os.path.join(directory, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)


def self_test(_root):
    failed = 0
    for name, table, files, expected in SELF_TEST_ROWS:
        directory = tempfile.mkdtemp(prefix="layers-")
        try:
            write_tree(directory, table or BASE_TABLE, files)
            reported = check_tree(directory)
        finally:
            shutil.rmtree(directory)
        matches = len(reported) == len(expected) and all(r.startswith(e) for r, e in zip(reported, expected))
        if not matches:
            print("row '%s': reported %s, expected lines starting %s" % (name, reported, expected))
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
