"""Benchmark of src.gui.plot_language.refresh_cached_plot.

Three implementations run on the same host objects, interleaved:

- module:    the native module;
- yardstick: the same function as ordinary Python (bench/yardstick.py);
- floor:     bench/floor.cpp, the host calls alone, a lower bound.

    python bench/run.py [--quick] [--runs N] [--cpu N] [--only TEXT] [--no-write]
    python bench/run.py --callgrind [--runs N] [--no-write]
    python bench/run.py --switch [ARGS]     the language switch in the host (bench/switch.py)

Run through ``./dev bench [ARGS]``, which builds first and sets
PLOT_LANGUAGE_BUILD to the build directory that holds the floor extension.
Times are medians of many interleaved batches, net of an empty loop; ratios
are medians of the per-batch ratios, with their interquartile range. The
callgrind mode counts instructions instead, which do not depend on the
machine's noise. Each mode measures several runs in a row (two by default),
each timing run a fresh process pinned to one CPU, and verdicts.py judges
every figure of each run against what the same run shows possible; the
report puts the runs' verdicts side by side. Results go to stdout and to
bench/results.md; each mode rewrites only its own section of that file.

The parts: hosts.py (the implementations, stub and recording hosts),
cases.py (the cases and their targets), timing.py, callgrind.py, and
verdicts.py (the targets and how a figure meets them), and report.py (the
tables and bench/results.md).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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
    parser.add_argument("--reps", type=int, default=60, help="batches per case (default 60)")
    parser.add_argument("--runs", type=int, help="runs in a row, judged side by side (default 2, 1 with --quick)")
    parser.add_argument("--cpu", type=int, help="the CPU to pin timing runs to (default: the least busy one)")
    parser.add_argument("--only", help="run only the cases whose group and name contain this text")
    parser.add_argument("--no-write", action="store_true", help=f"do not update {report.RESULTS.name}")
    parser.add_argument("--callgrind-child", metavar="PLAN", help=argparse.SUPPRESS)
    parser.add_argument("--timing-child", metavar="OUT", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        callgrind.callgrind_child(args.callgrind_child)
        return
    if args.timing_child:
        os.sched_setaffinity(0, {args.cpu})
        impls, _floor = load_implementations()
        Path(args.timing_child).write_text(json.dumps(timing.run_timing(args, impls)))
        return
    runs = args.runs or (1 if args.quick else 2)
    impls, _floor = load_implementations()
    problems = check_same_calls(impls)
    if problems:
        print("The implementations do not make the same host calls:", *problems, sep="\n  ")
        sys.exit(1)
    print(f"same host calls in the same order: checked on {len(SCENARIOS)} recorded scenarios")
    if args.callgrind:
        results = []
        for k in range(runs):
            print(f"run {k + 1} of {runs}:", flush=True)
            results.append(callgrind.run_callgrind(breakdown=k == 0))
        title, body = "Instructions (callgrind)", report.format_callgrind(results)
    else:
        cpu = least_busy_cpu() if args.cpu is None else args.cpu
        title, body = "Timing", report.format_timing([timing_run(args, cpu, k, runs) for k in range(runs)], cpu)
    print()
    print(body)
    if not args.no_write and not args.only:
        report.write_section(title, body)
        print(f"written to {report.RESULTS.relative_to(CHECKOUT)}")


def least_busy_cpu():
    """The allowed CPU with the least busy time over half a second (/proc/stat)."""
    allowed = sorted(os.sched_getaffinity(0))

    def busy():
        ticks = {}
        for line in Path("/proc/stat").read_text().splitlines():
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                values = [int(v) for v in fields]
                ticks[int(name[3:])] = sum(values) - values[3] - values[4]  # all but idle and iowait
        return ticks

    before = busy()
    time.sleep(0.5)
    after = busy()
    return min(allowed, key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


def timing_run(args, cpu, k, runs):
    """One timing run in a fresh process pinned to cpu; returns its figures."""
    print(f"run {k + 1} of {runs}, pinned to CPU {cpu}:", flush=True)
    with tempfile.TemporaryDirectory(prefix="plot-language-bench-") as tmp:
        out = Path(tmp) / "run.json"
        command = [sys.executable, __file__, "--timing-child", str(out), "--cpu", str(cpu), "--reps", str(args.reps)]
        command += ["--quick"] if args.quick else []
        command += ["--only", args.only] if args.only else []
        # One hash seed for every run: the layout of the hosts' instance dicts,
        # and with it the cost of every attribute lookup, depends on it.
        subprocess.run(command, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        return json.loads(out.read_text())


if __name__ == "__main__":
    main()
