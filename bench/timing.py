"""Timing: interleaved batches of the three implementations, and the memory check."""

from __future__ import annotations

import gc
import statistics
import sys
from itertools import repeat
from time import thread_time_ns

from cases import call_cases, matplotlib_cases, scaling_cases, stub_cases
from hosts import IMPLS, stub_hosts
from verdicts import measured, quartiles


# ---------------------------------------------------------------------------
# Timing loops. Each implementation and call style gets a loop of its own, so
# that the interpreter specialises every call site for one callee only. The
# clock is the thread's CPU time: on a machine that others load, the time
# their processes take from this CPU in the middle of a batch is not counted.

_CALLS = {
    "positional": "fn(tab, plot, redraw)",
    "keyword": "fn(tab=tab, plot=plot, redraw=redraw)",
    "method": "tab.refresh(plot, redraw)",
    "empty": "pass",
}


def make_loop(style):
    source = (
        "def loop(fn, tab, plot, redraw, n):\n"
        "    it = repeat(None, n)\n"
        "    t0 = clock()\n"
        "    for _ in it:\n"
        f"        {_CALLS[style]}\n"
        "    return clock() - t0\n"
    )
    namespace = {"repeat": repeat, "clock": thread_time_ns}
    exec(compile(source, f"<loop {style}>", "exec"), namespace)  # noqa: S102
    return namespace["loop"]


# ---------------------------------------------------------------------------
# Timing


def time_case(case, impls, loops, empty, reps, batch_ns):
    hosts = case.hosts(impls)
    loop_of = {name: loops[(name, case.style)] for name in IMPLS}
    fns = {name: impls[name] for name in IMPLS}
    # Warm up: specialise the call sites and fill the caches; find a batch size.
    for name in IMPLS:
        loop_of[name](fns[name], *hosts[name], 3)
    n = 1
    while True:
        spent = loop_of["module"](fns["module"], *hosts["module"], n)
        if spent >= batch_ns or n >= 1 << 22:
            break
        n = max(n * 2, int(n * batch_ns / max(spent, 1) * 1.1))
    for name in IMPLS:
        loop_of[name](fns[name], *hosts[name], n)
    gc.collect()
    gc.freeze()
    per_call = {name: [] for name in IMPLS}
    for rep in range(reps):
        order = IMPLS[rep % 3:] + IMPLS[:rep % 3]
        overhead = empty(None, None, None, None, n)
        for name in order:
            spent = loop_of[name](fns[name], *hosts[name], n)
            per_call[name].append(max(spent - overhead, 0) / n / case.per)
        gc.collect()
    gc.unfreeze()
    return {"n": n, "per_call": per_call}


def memory_check(impls):
    """sys.getallocatedblocks() around 100,000 calls of the module, after a warm-up.

    The same measurement around zero calls is the control: it counts what the
    measuring itself leaves alive (the first count's own int object).
    """
    rows = []
    fn = impls["module"]
    loop = make_loop("positional")

    def blocks_around(hosts, n):
        gc.collect()
        before = sys.getallocatedblocks()
        loop(fn, *hosts, n)
        gc.collect()
        return before, sys.getallocatedblocks()

    for label, make in (("no axes", lambda: stub_hosts(0, 0, False)),
                        ("1x1", lambda: stub_hosts(1, 1, False)),
                        ("4x8 toggles", lambda: stub_hosts(4, 8, True))):
        hosts = make()
        loop(fn, *hosts, 1000)
        control = blocks_around(hosts, 0)
        before, after = blocks_around(hosts, 100_000)
        rows.append((label, before, after, (after - before) - (control[1] - control[0])))
    return rows


def summary(result):
    """Medians per implementation and quartiles of the per-batch ratios."""
    per_call = result["per_call"]

    def ratios(top, bottom):
        return quartiles([t / b for t, b in measured(per_call[top], per_call[bottom])])

    return {
        "medians": {name: statistics.median(per_call[name]) for name in IMPLS},
        "ratios": {"module/floor": ratios("module", "floor"), "yardstick/module": ratios("yardstick", "module"),
                   "yardstick/floor": ratios("yardstick", "floor")},
    }


def run_timing(args, impls):
    """Times every case; returns one run's figures as JSON-ready data."""
    loops = {(name, style): make_loop(style) for name in IMPLS for style in ("positional", "keyword", "method")}
    empty = make_loop("empty")
    reps = 6 if args.quick else args.reps
    light = reps + (-reps % 3)  # every implementation equally often in each place of the order
    heavy = max(6, light // 2)
    heavy += -heavy % 3
    batch_ns = 1_000_000 if args.quick else 3_000_000
    cases = stub_cases() + matplotlib_cases() + scaling_cases() + call_cases()
    if args.only:
        cases = [c for c in cases if args.only in f"{c.group} {c.name}"]
    gc.disable()
    results = []
    try:
        for case in cases:
            slow = case.group == "matplotlib"
            result = time_case(case, impls, loops, empty, heavy if slow else light, batch_ns * (10 if slow else 1))
            results.append({"group": case.group, "name": case.name, "style": case.style, "per": case.per,
                            "min_speedup": case.min_speedup, **result})
            med, rat = summary(result)["medians"], summary(result)["ratios"]
            unit = "ns/line" if case.per > 1 else "ns/call"
            print(f"  {case.group:10} {case.name:36} module {med['module']:10.1f}  yardstick {med['yardstick']:10.1f}  "
                  f"floor {med['floor']:10.1f} {unit}   module/floor {rat['module/floor'][1]:.3f}  "
                  f"yardstick/module {rat['yardstick/module'][1]:.3f}", flush=True)
    finally:
        gc.enable()
    memory = memory_check(impls)
    return {"cases": results, "memory": memory, "reps": [light, heavy], "batch_ns": batch_ns}
