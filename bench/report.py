"""The report: the tables of each mode, and the sections of bench/results.md."""

from __future__ import annotations

import datetime
import os
import platform
import sys
from pathlib import Path

from cases import STUB_TARGETS
from hosts import BENCH, IMPLS

RESULTS = BENCH / "results.md"


# ---------------------------------------------------------------------------
# Tables


def verdict(value, limit, at_most):
    if limit is None:
        return ""
    met = value <= limit if at_most else value >= limit
    return ("<= " if at_most else ">= ") + f"{limit:.2f} " + ("met" if met else "NOT MET")


STUB_NOTE = ("Stub hosts: getters are `itertools.repeat(value).__next__`, setters `deque(maxlen=1).append`, "
             "`redraw` and `draw_idle` `repeat(None).__next__`, all stored on plain instances; the figure's `axes` "
             "is a fresh exact list on every read (`property(list.copy)`, as matplotlib's); `lines` are exact lists; "
             "the toggle registry is an exact dict of every line. yardstick/floor is what bounds yardstick/module.")


def format_timing(results, memory, reps, batch_ns):
    out = []
    out.append(f"Each figure is the median of {reps[0]} interleaved batches (matplotlib: {reps[1]}) of about "
               f"{batch_ns / 1e6:.0f} ms (matplotlib: {10 * batch_ns / 1e6:.0f} ms) per implementation, "
               "net of an empty loop, garbage collector off during batches. Ratios are medians of the per-batch "
               "ratios, with the interquartile range in brackets.")
    out.append("")

    def ratio(r):
        return f"{r[1]:.3f} [{r[0]:.3f}-{r[2]:.3f}]"

    out.append("### Stub hosts (C-level callables)")
    out.append("")
    out.append(STUB_NOTE)
    out.append("")
    out.append("| case | module ns | yardstick ns | floor ns | module/floor | target | yardstick/module | target "
               "| yardstick/floor |")
    out.append("|---|---:|---:|---:|---:|---|---:|---|---:|")
    for case, res in results:
        if case.group != "stub":
            continue
        m, r = res["medians"], res["ratios"]
        out.append(f"| {case.name} | {m['module']:.1f} | {m['yardstick']:.1f} | {m['floor']:.1f} | "
                   f"{ratio(r['module/floor'])} | {verdict(r['module/floor'][1], case.max_floor, True)} | "
                   f"{ratio(r['yardstick/module'])} | {verdict(r['yardstick/module'][1], case.min_speedup, False)} | "
                   f"{ratio(r['yardstick/floor'])} |")
    out.append("")
    out.append("### Real matplotlib figure (PlotWidget, Agg, offscreen)")
    out.append("")
    out.append("| case | module us | yardstick us | floor us | module/floor | yardstick/module | target |")
    out.append("|---|---:|---:|---:|---:|---:|---|")
    for case, res in results:
        if case.group != "matplotlib":
            continue
        m, r = res["medians"], res["ratios"]
        out.append(f"| {case.name} | {m['module'] / 1e3:.1f} | {m['yardstick'] / 1e3:.1f} | {m['floor'] / 1e3:.1f} | "
                   f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} | "
                   f"{verdict(r['yardstick/module'][1], case.min_speedup, False)} (never slower, 2 % noise) |")
    out.append("")
    out.append("The widget's `draw_idle()` only schedules a repaint; no event loop runs, so no repaint is timed.")
    out.append("")
    scaling = [(case, res) for case, res in results if case.group == "scaling"]
    if scaling:
        out.append("### Scaling: one axes, no toggles, time per line")
        out.append("")
        out.append("| lines | module ns/line | yardstick ns/line | floor ns/line | module/floor | yardstick/module |")
        out.append("|---:|---:|---:|---:|---:|---:|")
        for case, res in scaling:
            m, r = res["medians"], res["ratios"]
            out.append(f"| {case.per} | {m['module']:.2f} | {m['yardstick']:.2f} | {m['floor']:.2f} | "
                       f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} |")
        flat = [res["medians"]["module"] for case, res in scaling if case.per >= 100]
        if len(flat) >= 2:
            spread = max(flat) / min(flat)
            out.append("")
            out.append(f"Module, 100 to 100,000 lines: slowest/fastest time per line = {spread:.3f}; "
                       f"target {verdict(spread, 1.25, True)}.")
        out.append("")
    calls = [(case, res) for case, res in results if case.group == "call"]
    if calls:
        out.append("### The call itself (host with no axes, no toggle hook)")
        out.append("")
        out.append("| call | module ns | yardstick ns | floor ns | module/floor | yardstick/module |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for case, res in calls:
            m, r = res["medians"], res["ratios"]
            out.append(f"| {case.style} | {m['module']:.1f} | {m['yardstick']:.1f} | {m['floor']:.1f} | "
                       f"{ratio(r['module/floor'])} | {ratio(r['yardstick/module'])} |")
        out.append("")
    out.append("### Memory: `sys.getallocatedblocks()` around 100,000 module calls (after 1,000 warm-up calls)")
    out.append("")
    out.append("Change = after - before, less the same difference around zero calls (the measuring's own objects).")
    out.append("")
    out.append("| hosts | before | after | change | target |")
    out.append("|---|---:|---:|---:|---|")
    for label, before, after, change in memory:
        out.append(f"| {label} | {before} | {after} | {change:+d} | 0: {'met' if change == 0 else 'NOT MET'} |")
    out.append("")
    return "\n".join(out)


def format_callgrind(cases, per_call, breakdowns):
    out = []
    out.append("Instructions per call (callgrind, `Ir`), net of an empty loop of the same length.")
    out.append("")
    out.append(STUB_NOTE)
    out.append("")
    out.append("| case | module | yardstick | floor | module/floor | target | yardstick/module | yardstick/floor |")
    out.append("|---|---:|---:|---:|---:|---|---:|---:|")
    for case in cases:
        m, y, f = (per_call[(case, name)] for name in IMPLS)
        size = tuple(int(v) for v in case.split()[0].split("x"))
        ceiling = STUB_TARGETS.get(size, (None,))[0]
        out.append(f"| {case} | {m:,.0f} | {y:,.0f} | {f:,.0f} | {m / f:.3f} | {verdict(m / f, ceiling, True)} | "
                   f"{y / m:.3f} | {y / f:.3f} |")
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
