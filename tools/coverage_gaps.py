"""Names every line and branch of the module that the coverage run left
unexecuted and that tools/coverage-unreachable.txt does not explain.

    python tools/coverage_gaps.py COVERAGE.json UNREACHABLE.txt

COVERAGE.json is gcovr's JSON report. A place is named by its file, the
function it is in and its source text, so that the list survives edits
elsewhere in a file:

    src/gui/module.cpp | exec_module | if (value == nullptr) { | line | reason
    src/gui/module.cpp | exec_module | if (value == nullptr) { | branch 1 | reason

"branch N" is gcov's N-th branch of that line (counted from 0, in the order
gcovr reports them). When the same text occurs more than once in a function,
"@2", "@3" after the text name the later occurrences. Blank lines and lines
starting with "#" are ignored; the reason must not hold " | ". Exits 1 when a gap is unexplained; an entry
that names no gap (covered by now, or its text changed) is reported too.
"""

from __future__ import annotations

import json
import re
import sys
from collections import Counter
from pathlib import Path


def short_function(demangled):
    """"plot_language::(anonymous namespace)::Buffer<long, 9ul>::reserve(long)"
    -> "Buffer<long, 9ul>::reserve"; template arguments that are lambdas are
    dropped ("for_each_zipped<2l>")."""
    text = demangled.replace("(anonymous namespace)::", "").replace("plot_language::", "")
    out, angles, parens, args, arg = [], 0, 0, [], []
    for char in text:
        if angles == 0 and char == "(":
            break
        if char == "<" and parens == 0:
            angles += 1
            if angles == 1:
                args, arg = [], []
                continue
        elif char == ">" and parens == 0:
            angles -= 1
            if angles == 0:
                args.append("".join(arg).strip())
                out.append("<" + ", ".join(a for a in args if "(" not in a) + ">")
                continue
        elif char == "(":
            parens += 1
        elif char == ")":
            parens -= 1
        elif char == "," and angles == 1 and parens == 0:
            args.append("".join(arg).strip())
            arg = []
            continue
        (arg if angles else out).append(char)
    name = "".join(out).strip()
    # A return type before the name ("int for_each_zipped<2l>").
    return name.rsplit(" ", 1)[-1] if " " in name.split("<", 1)[0] else name


def places(report, root):
    """Yields (key, what) for every uncovered line and branch of the report."""
    for entry in report["files"]:
        path = entry["file"]
        source = (root / path).read_text().splitlines()
        names = {f["name"]: short_function(f["demangled_name"]) for f in entry["functions"]}
        seen = Counter()
        # A template's line is reported once per instantiation.
        for line in sorted(entry["lines"], key=lambda l: (l["line_number"], l.get("function_name", ""))):
            number = line["line_number"]
            function = names.get(line.get("function_name"), "?")
            text = source[number - 1].strip()
            seen[(function, text)] += 1
            occurrence = seen[(function, text)]
            key = (path, function, f"{text}@{occurrence}" if occurrence > 1 else text)
            if line["count"] == 0:
                yield key, "line", number
                continue
            for index, branch in enumerate(line["branches"]):
                if branch["count"] == 0:
                    yield key, f"branch {index}", number


def read_list(path):
    explained = {}
    for number, raw in enumerate(Path(path).read_text().splitlines(), 1):
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        # The source text may itself hold " | ": the two fields before it
        # and the two after it are split off.
        head = raw.split(" | ", 2)
        fields = [field.strip() for field in head[:2] + head[2].rsplit(" | ", 2)] if len(head) == 3 else []
        if len(fields) != 5 or not fields[4]:
            sys.exit(f"{path}:{number}: expected 'file | function | text | what | reason'")
        explained[tuple(fields[:4])] = number
    return explained


def main(report_path, list_path):
    report = json.loads(Path(report_path).read_text())
    explained = read_list(list_path)
    used, unexplained = set(), []
    for (path, function, text), what, number in places(report, Path.cwd()):
        key = (path, function, text, what)
        if key in explained:
            used.add(key)
        else:
            unexplained.append((path, number, " | ".join(key)))
    stale = sorted(set(explained) - used, key=explained.get)
    for key in stale:
        print(f"coverage: {list_path}:{explained[key]} names no gap: {' | '.join(key)}")
    print(f"coverage: {len(used)} gaps explained by {list_path}, {len(unexplained)} unexplained")
    for path, number, key in unexplained:
        print(f"  {path}:{number}: {key}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
