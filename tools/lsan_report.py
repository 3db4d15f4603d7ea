"""Reads the logs of a ./dev test --sanitize run (the directory that
ASAN_OPTIONS/UBSAN_OPTIONS log_path points into) or of a ./dev test --valgrind
run (memcheck's --log-file) and fails when any report concerns the module:
every AddressSanitizer or UndefinedBehaviorSanitizer error, and every leak
whose allocation stack passes through the module's library
(plot_language*.so). Leaks that the interpreter itself leaves at exit are
only counted. Memory errors that memcheck finds end its run with code 99."""

from __future__ import annotations

import re
import sys
from pathlib import Path

# A frame in the module: its library, or one of its sources when symbolised.
LIBRARY = re.compile(r"plot_language[^/\s]*\.so|src/gui/\w+\.(cpp|h)\b")


def reports(text):
    """Splits a log into its reports (blank-line separated blocks; memcheck
    prefixes every line with ==pid==)."""
    text = re.sub(r"(?m)^==\d+== ?", "", text)
    return [block for block in re.split(r"\n\s*\n", text) if block.strip()]


def main(directory):
    logs = sorted(Path(directory).glob("*"))
    errors, leaks, others = [], [], 0
    for log in logs:
        text = log.read_text(errors="replace")
        if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
            errors.append((log.name, text))
            continue
        for block in reports(text):
            if re.search(r"(Direct|Indirect) leak of|are definitely lost", block):
                if LIBRARY.search(block):
                    leaks.append((log.name, block))
                else:
                    others += 1
    for name, text in errors:
        print(f"== {name}\n{text}")
    for name, block in leaks:
        print(f"== {name}: leak through the module\n{block}\n")
    print(f"{Path(directory).name}: {len(logs)} logs, {len(errors)} with errors, {len(leaks)} leaks through the "
          f"module, {others} other leak reports (interpreter and libraries)")
    return 1 if errors or leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
