"""Compares two gcovr JSON reports: the lines and branches each one covers.

Execution counts may differ (the property tests draw random examples); what
is covered and what is not must be the same. Prints one line; exits 1 when
they differ.
"""

import json
import sys


def covered(path):
    with open(path) as report:
        data = json.load(report)
    lines, branches = {}, {}
    for entry in data["files"]:
        for line in entry["lines"]:
            key = (entry["file"], line["line_number"])
            lines[key] = lines.get(key, False) or line["count"] > 0
            for number, branch in enumerate(line.get("branches", [])):
                branches[key + (number,)] = branches.get(key + (number,), False) or branch["count"] > 0
    return lines, branches


def main():
    first, second = covered(sys.argv[1]), covered(sys.argv[2])
    names = ("lines", "branches")
    differ = [name for name, a, b in zip(names, first, second) if a != b]
    counts = ", ".join(f"{sum(a.values())}/{len(a)} {name}" for name, a in zip(names, first))
    if differ:
        print(f"coverage: serial and parallel differ in {' and '.join(differ)}")
        for name, a, b in zip(names, first, second):
            for key in sorted(set(a) | set(b)):
                if a.get(key) != b.get(key):
                    print(f"  {name} {key}: serial {a.get(key)}, parallel {b.get(key)}")
        sys.exit(1)
    print(f"coverage: serial and parallel cover the same {counts}")


if __name__ == "__main__":
    main()
