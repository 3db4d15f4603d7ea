"""Benchmark of src.gui.plot_language.refresh_cached_plot.

Three implementations run on the same host objects, interleaved:

- module:    the native module;
- yardstick: the same function as ordinary Python (bench/yardstick.py);
- floor:     bench/floor.cpp, the host calls alone, a lower bound.

    python bench/run.py [--quick] [--only TEXT] [--no-write]
    python bench/run.py --callgrind [--no-write]
    python bench/run.py --switch [ARGS]     the language switch in the host (bench/switch.py)

Run through ``./dev bench [ARGS]``, which builds first and sets
PLOT_LANGUAGE_BUILD to the build directory that holds the floor extension.
Times are medians of many interleaved batches, net of an empty loop; ratios
are medians of the per-batch ratios, with their interquartile range. The
callgrind mode counts instructions instead, which do not depend on the
machine's noise. Results go to stdout and to bench/results.md; each mode
rewrites only its own section of that file.

The parts: hosts.py (the implementations, stub and recording hosts),
cases.py (the cases and their targets), timing.py, callgrind.py, and
report.py (the tables and bench/results.md).
"""

from __future__ import annotations

import argparse
import sys

import callgrind
import report
import timing
from hosts import CHECKOUT, SCENARIOS, check_same_calls, load_implementations


def main():
    if sys.argv[1:2] == ["--switch"]:
        import switch

        switch.main(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--callgrind", action="store_true", help="count instructions of the stub cases under callgrind")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--reps", type=int, default=30, help="batches per case (default 30)")
    parser.add_argument("--only", help="run only the cases whose group and name contain this text")
    parser.add_argument("--no-write", action="store_true", help=f"do not update {report.RESULTS.name}")
    parser.add_argument("--callgrind-child", metavar="PLAN", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        callgrind.callgrind_child(args.callgrind_child)
        return
    impls, _floor = load_implementations()
    problems = check_same_calls(impls)
    if problems:
        print("The implementations do not make the same host calls:", *problems, sep="\n  ")
        sys.exit(1)
    print(f"same host calls in the same order: checked on {len(SCENARIOS)} recorded scenarios")
    if args.callgrind:
        title, body = "Instructions (callgrind)", report.format_callgrind(*callgrind.run_callgrind(args))
    else:
        title, body = "Timing", report.format_timing(*timing.run_timing(args, impls))
    print()
    print(body)
    if not args.no_write and not args.only:
        report.write_section(title, body)
        print(f"written to {report.RESULTS.relative_to(CHECKOUT)}")


if __name__ == "__main__":
    main()
