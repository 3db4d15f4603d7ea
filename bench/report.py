"""The report: the tables of each mode, and the sections of bench/results.md."""

from __future__ import annotations

import datetime
import os
import platform
import statistics
import sys
from pathlib import Path

import verdicts
from cases import STUB_SPEEDUPS
from hosts import BENCH, IMPLS
from timing import summary

RESULTS = BENCH / "results.md"


# ---------------------------------------------------------------------------
# Verdicts of several runs, side by side


def timing_verdicts(run):
    """[(case, figure, value text, Verdict)] of one timing run."""
    rows = []
    for res in run["cases"]:
        pc = res["per_call"]
        m, y, f = (pc[name] for name in IMPLS)
        if res["group"] in ("stub", "matplotlib", "call"):
            rows.append((res["name"], "module/floor", ratio_text([a / b for a, b in verdicts.measured(m, f)]),
                         verdicts.floor_ratio(m, f)))
        if res["min_speedup"] is not None:
            rows.append((res["name"], "yardstick/module", ratio_text([b / a for a, b in verdicts.measured(m, y)]),
                         verdicts.speedup(m, y, f, res["min_speedup"])))
    scaling = [res for res in run["cases"] if res["group"] == "scaling" and res["per"] >= 100]
    if len(scaling) >= 2:
        verdict = verdicts.flatness([statistics.median(res["per_call"]["module"]) for res in scaling],
                                    [statistics.median(res["per_call"]["floor"]) for res in scaling])
        rows.append((f"1x{scaling[0]['per']} to 1x{scaling[-1]['per']}", "flatness", "", verdict))
    for label, _before, _after, change in run["memory"]:
        rows.append((f"{label}, 100,000 calls", "allocated blocks", f"{change:+d}",
                     verdicts.Verdict(change == 0, "(target 0) " + ("met" if change == 0 else "NOT MET"))))
    return rows


def callgrind_verdicts(run):
    """[(case, figure, value text, Verdict)] of one callgrind run."""
    cases, per_call = run[0], run[1]
    rows = []
    for case in cases:
        m, y, f = ([per_call[(case, name)]] for name in IMPLS)
        rows.append((case, "module/floor", f"{m[0] / f[0]:.3f}", verdicts.floor_ratio(m, f)))
        size = tuple(int(v) for v in case.split()[0].split("x"))
        if size in STUB_SPEEDUPS:
            rows.append((case, "yardstick/module", f"{y[0] / m[0]:.3f}",
                         verdicts.speedup(m, y, f, STUB_SPEEDUPS[size])))
    return rows


def side_by_side(runs_rows):
    """The verdict table of every run, and a line on what changed between them."""
    out = ["| case | figure | " + " | ".join(f"run {k + 1}" for k in range(len(runs_rows))) + " |",
           "|---|---|" + "---|" * len(runs_rows)]
    changed = []
    for row in zip(*runs_rows, strict=True):
        case, figure = row[0][0], row[0][1]
        cells = [f"{value} {verdict.text}".strip() for _case, _figure, value, verdict in row]
        out.append(f"| {case} | {figure} | " + " | ".join(cells) + " |")
        if len({verdict.met for *_rest, verdict in row}) > 1:
            changed.append(f"{case} {figure}")
    failed = sum(1 for row in runs_rows for *_rest, verdict in row if not verdict.met)
    out.append("")
    if len(runs_rows) > 1:
        out.append(f"Stability: {len(runs_rows[0])} verdicts per run; "
                   + (f"changed between runs: {', '.join(changed)}." if changed
                      else "every one the same in all runs (met or NOT MET).")
                   + f" NOT MET: {failed} in all.")
    else:
        out.append(f"{len(runs_rows[0])} verdicts; NOT MET: {failed}.")
    out.append("")
    return out


# ---------------------------------------------------------------------------
# Tables


def ratio_text(values):
    low, mid, high = verdicts.quartiles(values)
    return f"{mid:.3f} [{low:.3f}-{high:.3f}]" if high > low else f"{mid:.3f}"


STUB_NOTE = ("Stub hosts: getters are `itertools.repeat(value).__next__`, setters `deque(maxlen=1).append`, "
             "`redraw` and `draw_idle` `repeat(None).__next__`, all stored on plain instances; the figure's `axes` "
             "is a fresh exact list on every read (`property(list.copy)`, as matplotlib's); `lines` are exact lists; "
             "the toggle registry is an exact dict of every line. yardstick/floor is what bounds yardstick/module.")

RULES = (f"Verdicts (bench/verdicts.py) are judged against what the same run shows possible: module/floor at most "
         f"{verdicts.FLOOR_CEILING:.2f} in every case; yardstick/module at least the stated target or, where the "
         f"run's yardstick/floor bound puts it out of reach, {verdicts.SPEEDUP_SHARE:.0%} of that bound; time per "
         f"line from 100 to 100,000 lines flat within {verdicts.FLATNESS:.2f}, or within "
         f"{verdicts.FLATNESS_OVER_FLOOR:.2f} times the floor's own spread. A timed verdict is NOT MET only when "
         "the interquartile range of the per-batch ratios lies wholly on the wrong side, \"met within noise\" "
         "when only the median does.")


def format_timing(runs, cpu):
    first = runs[0]
    light, heavy = first["reps"]
    batch_ns = first["batch_ns"]
    out = []
    out.append(f"{len(runs)} runs in a row, each a fresh process pinned to CPU {cpu}. In each, every figure is the "
               f"median of {light} interleaved batches (matplotlib: {heavy}) of about {batch_ns / 1e6:.0f} ms "
               f"(matplotlib: {10 * batch_ns / 1e6:.0f} ms) per implementation, net of an empty loop, garbage "
               "collector off during batches. Ratios are medians of the per-batch ratios, with the interquartile "
               "range in brackets. Times are the thread's CPU time, so what other processes take from that "
               "CPU is left out, though not their effect on its caches; every run has hash seed 0, so the hosts' "
               "dicts are laid out alike. Instruction counts (the callgrind section) do not depend on the load "
               "at all.")
    out.append("")
    out.append(RULES)
    out.append("")
    out.append("### Verdicts, run by run")
    out.append("")
    out.extend(side_by_side([timing_verdicts(run) for run in runs]))
    for k, run in enumerate(runs):
        out.extend(timing_tables(run, f" (run {k + 1})" if len(runs) > 1 else ""))
    return "\n".join(out)


def timing_tables(run, suffix):
    out = []
    results = [(res, summary(res)) for res in run["cases"]]

    def ratio(r):
        return f"{r[1]:.3f} [{r[0]:.3f}-{r[2]:.3f}]"

    out.append(f"### Stub hosts (C-level callables){suffix}")
    out.append("")
    out.append(STUB_NOTE)
    out.append("")
    out.append("| case | module ns | yardstick ns | floor ns | module/floor | yardstick/module | yardstick/floor |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for res, s in results:
        if res["group"] != "stub":
            continue
        m, r = s["medians"], s["ratios"]
        out.append(f"| {res['name']} | {m['module']:.1f} | {m['yardstick']:.1f} | {m['floor']:.1f} | "
                   f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} | {ratio(r['yardstick/floor'])} |")
    out.append("")
    out.append(f"### Real matplotlib figure (PlotWidget, Agg, offscreen){suffix}")
    out.append("")
    out.append("| case | module us | yardstick us | floor us | module/floor | yardstick/module | yardstick/floor |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for res, s in results:
        if res["group"] != "matplotlib":
            continue
        m, r = s["medians"], s["ratios"]
        out.append(f"| {res['name']} | {m['module'] / 1e3:.1f} | {m['yardstick'] / 1e3:.1f} | "
                   f"{m['floor'] / 1e3:.1f} | {ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} | "
                   f"{ratio(r['yardstick/floor'])} |")
    out.append("")
    out.append("The widget's `draw_idle()` only schedules a repaint; no event loop runs, so no repaint is timed. "
               "Its yardstick/module target is 0.98: never slower than plain Python, 2 % for noise.")
    out.append("")
    scaling = [(res, s) for res, s in results if res["group"] == "scaling"]
    if scaling:
        out.append(f"### Scaling: one axes, no toggles, time per line{suffix}")
        out.append("")
        out.append("| lines | module ns/line | yardstick ns/line | floor ns/line | module/floor | yardstick/module |")
        out.append("|---:|---:|---:|---:|---:|---:|")
        for res, s in scaling:
            m, r = s["medians"], s["ratios"]
            out.append(f"| {res['per']} | {m['module']:.2f} | {m['yardstick']:.2f} | {m['floor']:.2f} | "
                       f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} |")
        out.append("")
    calls = [(res, s) for res, s in results if res["group"] == "call"]
    if calls:
        out.append(f"### The call itself (host with no axes, no toggle hook){suffix}")
        out.append("")
        out.append("| call | module ns | yardstick ns | floor ns | module/floor | yardstick/module |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for res, s in calls:
            m, r = s["medians"], s["ratios"]
            out.append(f"| {res['style']} | {m['module']:.1f} | {m['yardstick']:.1f} | {m['floor']:.1f} | "
                       f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} |")
        out.append("")
    out.append(f"### Memory: `sys.getallocatedblocks()` around 100,000 module calls (after 1,000 warm-up calls)"
               f"{suffix}")
    out.append("")
    out.append("Change = after - before, less the same difference around zero calls (the measuring's own objects).")
    out.append("")
    out.append("| hosts | before | after | change |")
    out.append("|---|---:|---:|---:|")
    for label, before, after, change in run["memory"]:
        out.append(f"| {label} | {before} | {after} | {change:+d} |")
    out.append("")
    return out


def format_callgrind(runs):
    cases, per_call, breakdowns = runs[0]
    out = []
    out.append(f"Instructions per call (callgrind, `Ir`), net of an empty loop of the same length; {len(runs)} "
               "runs in a row, each its own process under valgrind (hash seeds differ between runs). Instruction "
               "counts do not depend on the machine's load.")
    out.append("")
    out.append(RULES)
    out.append("")
    out.append("### Verdicts, run by run")
    out.append("")
    out.extend(side_by_side([callgrind_verdicts(run) for run in runs]))
    out.append("### Instructions per call" + (" (run 1; the last columns compare each later run)" if len(runs) > 1
                                               else ""))
    out.append("")
    out.append(STUB_NOTE)
    out.append("")
    later = [f" run {k + 1}: module, floor vs run 1 |" for k in range(1, len(runs))]
    out.append("| case | module | yardstick | floor | module/floor | yardstick/module | yardstick/floor |"
               + "".join(later))
    out.append("|---|---:|---:|---:|---:|---:|---:|" + "---:|" * len(later))
    for case in cases:
        m, y, f = (per_call[(case, name)] for name in IMPLS)
        changes = "".join(f" {other[1][(case, 'module')] - m:+,.0f}, {other[1][(case, 'floor')] - f:+,.0f} |"
                          for other in runs[1:])
        out.append(f"| {case} | {m:,.0f} | {y:,.0f} | {f:,.0f} | {m / f:.3f} | {y / m:.3f} | {y / f:.3f} |"
                   + changes)
    out.append("")
    for case, (n, module_costs, floor_costs) in breakdowns.items():
        out.append(f"#### Where the module's instructions go: {case} (self cost per call)")
        out.append("")
        by_object = {}
        for (_function, obj), ir in module_costs.items():
            by_object[obj] = by_object.get(obj, 0) + ir
        out.append("By object: " + ", ".join(f"{obj or '?'} {ir / n:,.0f}" for obj, ir in
                                             sorted(by_object.items(), key=lambda kv: -kv[1]) if ir / n >= 1) + ".")
        out.append("")
        out.append("| function | object | module | floor | module - floor |")
        out.append("|---|---|---:|---:|---:|")

        ours = ("plot_language", "floor")
        names = {k for k in module_costs if not k[1].startswith(ours)}
        names |= {k for k in floor_costs if not k[1].startswith(ours)}
        rows = []
        for function, obj in names:
            mod = module_costs.get((function, obj), 0) / n
            flo = floor_costs.get((function, obj), 0) / n
            rows.append((mod - flo, function, obj, mod, flo))
        own_module = sorted(((ir / n, function) for (function, obj), ir in module_costs.items()
                             if obj.startswith("plot_language")), reverse=True)
        own_floor = sum(ir for (function, obj), ir in floor_costs.items() if obj.startswith("floor")) / n
        for cost, function in own_module:
            if cost >= 0.5:
                out.append(f"| `{function}` | plot_language .so | {cost:,.1f} | | {cost:+,.1f} |")
        rows.sort(key=lambda r: -abs(r[0]))
        for diff, function, obj, mod, flo in rows[:20]:
            if abs(diff) < 0.5:
                continue
            out.append(f"| `{function}` | {obj} | {mod:,.1f} | {flo:,.1f} | {diff:+,.1f} |")
        out.append(f"| (floor's own functions, all) | floor .so | | {own_floor:,.1f} | {-own_floor:+,.1f} |")
        out.append("")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Report


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}, "
            f"Python {platform.python_version()} ({sys.executable})")


def write_section(title, body):
    sections = {}
    if RESULTS.exists():
        current = None
        for line in RESULTS.read_text().splitlines():
            if line.startswith("## "):
                current = line[3:].strip()
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    stamp = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    sections[title] = ["", f"Measured on {stamp}: {machine()}.", "", *body.splitlines(), ""]
    order = ["Timing", "Instructions (callgrind)"]
    text = ["# Benchmark results", "",
            "Written by `bench/run.py` (`./dev bench`, `./dev bench --callgrind`); each run rewrites its own section.",
            "module = src.gui.plot_language, yardstick = bench/yardstick.py (plain Python), "
            "floor = bench/floor.cpp (the host calls alone).", ""]
    for name in sorted(sections, key=lambda s: order.index(s) if s in order else len(order)):
        text.append(f"## {name}")
        text.extend(sections[name])
    RESULTS.write_text("\n".join(text).rstrip() + "\n")
