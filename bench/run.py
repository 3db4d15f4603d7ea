"""Benchmark of src.gui.plot_language.refresh_cached_plot.

Three implementations run on the same host objects, interleaved:

- module:    the native module;
- yardstick: the same function as ordinary Python (bench/yardstick.py);
- floor:     bench/floor.cpp, the host calls alone, a lower bound.

    python bench/run.py [--quick] [--only TEXT] [--no-write]
    python bench/run.py --callgrind [--no-write]

Run through ``./dev bench [ARGS]``, which builds first and sets
PLOT_LANGUAGE_BUILD to the build directory that holds the floor extension.
Times are medians of many interleaved batches, net of an empty loop; ratios
are medians of the per-batch ratios, with their interquartile range. The
callgrind mode counts instructions instead, which do not depend on the
machine's noise. Results go to stdout and to bench/results.md; each mode
rewrites only its own section of that file.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import deque
from itertools import repeat
from pathlib import Path
from time import perf_counter_ns

BENCH = Path(__file__).resolve().parent
CHECKOUT = BENCH.parent
RESULTS = BENCH / "results.md"
IMPLS = ("module", "yardstick", "floor")
MARK = "plot_language_bench_mark"


# ---------------------------------------------------------------------------
# The three implementations


def load_implementations():
    build = os.environ.get("PLOT_LANGUAGE_BUILD")
    if not build:
        sys.exit("run.py: PLOT_LANGUAGE_BUILD is not set; run it through ./dev bench")
    sys.path.insert(0, str(Path(build) / "bench"))
    sys.path.insert(0, str(CHECKOUT))
    import floor  # noqa: PLC0415  (the benchmark-only extension)
    import yardstick  # noqa: PLC0415

    from src.gui import plot_language  # noqa: PLC0415

    return {
        "module": plot_language.refresh_cached_plot,
        "yardstick": yardstick.refresh_cached_plot,
        "floor": floor.refresh_cached_plot,
    }, floor


# ---------------------------------------------------------------------------
# Timing loops. Each implementation and call style gets a loop of its own, so
# that the interpreter specialises every call site for one callee only.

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
    namespace = {"repeat": repeat, "clock": perf_counter_ns}
    exec(compile(source, f"<loop {style}>", "exec"), namespace)  # noqa: S102
    return namespace["loop"]


# ---------------------------------------------------------------------------
# Stub hosts: every operation is a cheap C-level callable stored on the
# instance, so the implementations' own work shows.


class Stub:
    """A host object; its operations are instance attributes."""


class StubFigure(list):
    """A figure whose ``axes`` is a fresh exact list on every read, as in matplotlib."""

    axes = property(list.copy)


def stub_axes(n_lines, index):
    axis = Stub()
    axis.get_xlim = repeat((0.0, 1.0 + index)).__next__
    axis.get_ylim = repeat((-1.0, 1.0)).__next__
    axis.get_autoscalex_on = repeat(False).__next__
    axis.get_autoscaley_on = repeat(True).__next__
    axis.set_xlim = deque(maxlen=1).append
    axis.set_ylim = deque(maxlen=1).append
    axis.set_autoscalex_on = deque(maxlen=1).append
    axis.set_autoscaley_on = deque(maxlen=1).append
    shown = repeat(True).__next__
    hidden = repeat(False).__next__
    sink = deque(maxlen=1).append
    lines = []
    for j in range(n_lines):
        line = Stub()
        line.get_visible = hidden if j % 3 == 0 else shown
        line.set_visible = sink
        lines.append(line)
    axis.lines = lines
    return axis


def stub_hosts(n_axes, n_lines, toggles, tab_class=Stub):
    axes = [stub_axes(n_lines, i) for i in range(n_axes)]
    plot = Stub()
    plot.fig = StubFigure(axes)
    plot.draw_idle = repeat(None).__next__
    tab = tab_class()
    if toggles:
        tab._rebuild_trace_toggles = deque(maxlen=1).append
        tab._trace_lines = {f"trace {i}.{j}": line for i, axis in enumerate(axes) for j, line in enumerate(axis.lines)}
    redraw = repeat(None).__next__
    return tab, plot, redraw


# ---------------------------------------------------------------------------
# Faithfulness check: the three implementations make the same host calls in
# the same order and hand back the same objects.


class Token:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class RecLine:
    def __init__(self, log, name, visible):
        self._log, self._name, self._visible = log, name, Token(f"{name}.visible{visible}")

    def get_visible(self):
        self._log.append((self._name, "get_visible"))
        return self._visible

    def set_visible(self, value):
        self._log.append((self._name, "set_visible", repr(value)))


class RecAxes:
    def __init__(self, log, name, n_lines, lines_kind=list):
        self._log, self._name = log, name
        self._lines = [RecLine(log, f"{name}.l{j}", j % 2) for j in range(n_lines)]
        self._kind = lines_kind
        for getter in ("get_xlim", "get_ylim", "get_autoscalex_on", "get_autoscaley_on"):
            setattr(self, getter, self._getter(getter))
        for setter in ("set_xlim", "set_ylim", "set_autoscalex_on", "set_autoscaley_on"):
            setattr(self, setter, self._setter(setter))

    def _getter(self, name):
        token = Token(f"{self._name}.{name}")

        def get():
            self._log.append((self._name, name))
            return token

        return get

    def _setter(self, name):
        def set_(value):
            self._log.append((self._name, name, repr(value)))

        return set_

    @property
    def lines(self):
        self._log.append((self._name, "lines"))
        return self._kind(self._lines)


class RecFigure:
    def __init__(self, log, axes):
        self._log, self._axes = log, axes

    @property
    def axes(self):
        self._log.append(("fig", "axes"))
        return list(self._axes)


class RecPlot:
    def __init__(self, log, figure):
        self._log, self._fig = log, figure

    @property
    def fig(self):
        self._log.append(("plot", "fig"))
        return self._fig

    def draw_idle(self):
        self._log.append(("plot", "draw_idle"))


class RecTab:
    def __init__(self, log, registry):
        self._log, self._registry = log, registry

    @property
    def _trace_lines(self):
        self._log.append(("tab", "_trace_lines"))
        return self._registry

    def _rebuild_trace_toggles(self, mapping):
        self._log.append(("tab", "_rebuild_trace_toggles", [(k, repr(v)) for k, v in mapping.items()]))


class LinesView:
    """A sized iterable that is not a list, like matplotlib's ArtistList."""

    def __init__(self, items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __iter__(self):
        return iter(self._items)


class ItemsRegistry:
    def __init__(self, log, pairs):
        self._log, self._pairs = log, pairs

    def items(self):
        self._log.append(("registry", "items"))
        return iter(self._pairs)


def recorded_run(fn, scenario):
    log = []
    axes = [RecAxes(log, f"a{i}", n, kind) for i, (n, kind) in enumerate(scenario["axes"])]
    figure = RecFigure(log, axes)
    plot = RecPlot(log, figure)
    pairs = [(line._name, line) for axis in axes for line in axis._lines]
    registry = {"dict": dict(pairs), "items": ItemsRegistry(log, pairs), None: None}[scenario["registry"]]
    tab = RecTab(log, registry) if scenario["registry"] else Stub()

    def redraw():
        log.append(("redraw",))
        changes = scenario.get("redraw", {})
        if "axes" in changes:
            figure._axes = [RecAxes(log, f"b{i}", n) for i, n in enumerate(changes["axes"])]
        for i, n in changes.get("lines", {}).items():
            figure._axes[i]._lines = [RecLine(log, f"b{i}.l{j}", 0) for j in range(n)]

    fn(tab, plot, redraw)
    return log


SCENARIOS = [
    {"name": "no axes", "axes": [], "registry": "dict"},
    {"name": "2x3 dict registry", "axes": [(3, list), (3, list)], "registry": "dict"},
    {"name": "tuple and sized-iterable lines, items() registry", "axes": [(2, tuple), (3, LinesView)], "registry": "items"},
    {"name": "line count changed", "axes": [(3, list), (2, list)], "registry": None, "redraw": {"lines": {0: 4}}},
    {"name": "axes count changed", "axes": [(1, list), (1, list)], "registry": "dict", "redraw": {"axes": [1]}},
]


def check_same_calls(impls):
    """Every implementation's host-call log equals the module's. Returns the mismatches."""
    problems = []
    for scenario in SCENARIOS:
        logs = {name: recorded_run(fn, scenario) for name, fn in impls.items()}
        for name in IMPLS[1:]:
            if logs[name] != logs["module"]:
                first = next(
                    (i for i, (a, b) in enumerate(zip(logs[name], logs["module"], strict=False)) if a != b),
                    min(len(logs[name]), len(logs["module"])),
                )
                problems.append(
                    f"{name} differs from module in '{scenario['name']}' at call {first}: "
                    f"{logs[name][first:first + 2]} vs {logs['module'][first:first + 2]}"
                )
    return problems


# ---------------------------------------------------------------------------
# Cases


class Case:
    """One benchmark case: hosts per implementation, a call style, targets."""

    def __init__(self, group, name, make, *, style="positional", per=1, max_floor=None, min_speedup=None, lines=0):
        self.group, self.name, self.make, self.style, self.per = group, name, make, style, per
        self.max_floor, self.min_speedup, self.lines = max_floor, min_speedup, lines

    def hosts(self, impls):
        """Fresh hosts per run of the case, so no case keeps another's alive."""
        return self.make(impls)


def shared(factory):
    """The same host objects for every implementation."""
    return lambda impls: dict.fromkeys(impls, factory())


def per_implementation(factory):
    """Host objects made for each implementation, factory(fn)."""
    return lambda impls: {name: factory(fn) for name, fn in impls.items()}


# module/floor ceiling and yardstick/module floor by size, from the issue.
STUB_TARGETS = {(1, 1): (1.15, 2.0), (4, 8): (1.10, 1.5), (16, 64): (1.10, 1.4), (1, 10000): (1.10, 1.3)}


def stub_cases():
    cases = []
    for (n_axes, n_lines), (ceiling, speedup) in STUB_TARGETS.items():
        for toggles in (False, True):
            name = f"{n_axes}x{n_lines}" + (" toggles" if toggles else "")
            cases.append(Case(
                "stub", name,
                shared(lambda a=n_axes, n=n_lines, t=toggles: stub_hosts(a, n, t)),
                max_floor=ceiling, min_speedup=speedup, lines=n_axes * n_lines,
            ))
    return cases


def call_cases():
    cases = []
    for style in ("positional", "keyword", "method"):
        if style == "method":
            make = per_implementation(
                lambda fn: stub_hosts(0, 0, False, tab_class=type("Tab", (Stub,), {"refresh": fn})))
        else:
            make = shared(lambda: stub_hosts(0, 0, False))
        cases.append(Case("call", f"no axes, {style}", make, style=style))
    return cases


SCALING = (10, 100, 1000, 10000, 100000)


def scaling_cases():
    return [
        Case("scaling", f"1x{n}", shared(lambda n=n: stub_hosts(1, n, False)), per=n, lines=n)
        for n in SCALING
    ]


def matplotlib_cases():
    import numpy as np  # noqa: PLC0415
    from PySide6.QtWidgets import QApplication  # noqa: PLC0415

    from src.gui.widgets.plot_canvas import PlotWidget  # noqa: PLC0415

    app = QApplication.instance() or QApplication([])
    x = np.linspace(1.0, 10.0, 201)
    data = [[np.sin(x * (k + 1) + j) - 0.1 * j for j in range(8)] for k in range(4)]
    labels = [[[f"{lang} group {k} trace {j}" for j in range(8)] for k in range(4)] for lang in ("en", "de")]

    def figure_hosts(redraws):
        widget = PlotWidget()
        widget.fig.subplots(2, 2)
        tab = Stub()
        tab.app = app
        tab._rebuild_trace_toggles = deque(maxlen=1).append
        language = [0]

        def plot_all():
            lines = {}
            for k, ax in enumerate(widget.fig.axes):
                ax.clear()
                for j, y in enumerate(data[k]):
                    label = labels[language[0]][k][j]
                    (line,) = ax.plot(x, y, label=label)
                    lines[label] = line
                ax.set_title(f"group {k} ({language[0]})")
            tab._trace_lines = lines

        plot_all()
        # A view the user changed: zoomed, autoscale off, some traces hidden.
        for k, ax in enumerate(widget.fig.axes):
            ax.set_xlim(2.0 + k, 6.0 + k)
            ax.set_ylim(-1.5, 1.5)
            for j, line in enumerate(ax.lines):
                if (j + k) % 3 == 0:
                    line.set_visible(False)
        widget.draw()

        def redraw():
            language[0] ^= 1
            plot_all()

        return tab, widget, redraw if redraws else repeat(None).__next__

    return [
        Case("matplotlib", "PlotWidget 4x8, clear and re-plot", shared(lambda: figure_hosts(True)), min_speedup=0.98),
        Case("matplotlib", "PlotWidget 4x8, restore alone", shared(lambda: figure_hosts(False)), min_speedup=0.98),
    ]


# ---------------------------------------------------------------------------
# Timing


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else [values[0]] * 3
    return q[0], q[1], q[2]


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
    medians = {name: statistics.median(per_call[name]) for name in IMPLS}
    ratios = {
        "module/floor": quartiles([m / f for m, f in zip(per_call["module"], per_call["floor"], strict=True) if f]),
        "yardstick/module": quartiles([y / m for y, m in zip(per_call["yardstick"], per_call["module"], strict=True) if m]),
        "yardstick/floor": quartiles([y / f for y, f in zip(per_call["yardstick"], per_call["floor"], strict=True) if f]),
    }
    return {"n": n, "medians": medians, "ratios": ratios}


def verdict(value, limit, at_most):
    if limit is None:
        return ""
    met = value <= limit if at_most else value >= limit
    return ("<= " if at_most else ">= ") + f"{limit:.2f} " + ("met" if met else "NOT MET")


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


def run_timing(args, impls):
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
            results.append((case, result))
            med, rat = result["medians"], result["ratios"]
            unit = "ns/line" if case.per > 1 else "ns/call"
            print(f"  {case.group:10} {case.name:36} module {med['module']:10.1f}  yardstick {med['yardstick']:10.1f}  "
                  f"floor {med['floor']:10.1f} {unit}   module/floor {rat['module/floor'][1]:.3f}  "
                  f"yardstick/module {rat['yardstick/module'][1]:.3f}", flush=True)
    finally:
        gc.enable()
    memory = memory_check(impls)
    return format_timing(results, memory, (light, heavy), batch_ns)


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


# ---------------------------------------------------------------------------
# Callgrind


# 0x0 (no axes) shows the fixed cost of a call; it has no target of its own.
CALLGRIND_CASES = [(0, 0), (1, 1), (4, 8), (16, 64), (1, 10000)]


def callgrind_iterations(n_axes, n_lines):
    estimate = 1500 + 700 * n_axes + 250 * n_axes * n_lines
    return max(4, 20_000_000 // estimate)


def callgrind_child(plan_path):
    """Runs under callgrind: each floor.mark() ends a profile part (--dump-before).

    The plan lists the label of every part in order: a (case, implementation,
    iterations) triple for a measured loop, None for what lies between.
    """
    impls, floor = load_implementations()
    loop = {name: make_loop("positional") for name in IMPLS}
    empty = make_loop("empty")
    labels = []
    current = [None]  # the part under way: start-up

    def mark(next_label):
        labels.append(current[0])
        floor.mark()
        current[0] = next_label

    gc.disable()
    for n_axes, n_lines in CALLGRIND_CASES:
        for toggles in (False, True):
            case = f"{n_axes}x{n_lines}" + (" toggles" if toggles else "")
            hosts = stub_hosts(n_axes, n_lines, toggles)
            n = callgrind_iterations(n_axes, n_lines)
            for name in IMPLS:
                loop[name](impls[name], *hosts, 3)
            gc.collect()
            for name in ("empty", *IMPLS):
                mark([case, name, n])
                if name == "empty":
                    empty(None, None, None, None, n)
                else:
                    loop[name](impls[name], *hosts, n)
                mark(None)
    gc.enable()
    Path(plan_path).write_text(json.dumps(labels))


def part_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


_COMPRESSED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def function_costs(path):
    """Self cost per function of one profile part: {(function, object): Ir}.

    Read from callgrind's own format: cost lines under ``fn=`` are the
    function's own, except the line after ``calls=``, which is the inclusive
    cost of that call. Recursion suffixes ('2) are merged.
    """
    names = {"ob": {}, "fn": {}}

    def name(kind, value):
        match = _COMPRESSED.match(value)
        if not match:
            return value
        key, text = match.groups()
        if text is not None:
            names[kind][key] = text
        return names[kind].get(key, value)

    costs = {}
    obj = function = ""
    skip_next = False
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    key = (function, obj)
                    costs[key] = costs.get(key, 0) + int(fields[1])
                continue
            if line.startswith("ob="):
                obj = Path(name("ob", line[3:])).name
            elif line.startswith("fn="):
                function = re.sub(r"'\d+$", "", name("fn", line[3:]))
            elif line.startswith("cob="):
                name("ob", line[4:])
            elif line.startswith("cfn="):
                name("fn", line[4:])
            elif line.startswith("calls="):
                skip_next = True
    return costs


def run_callgrind(args):
    if shutil.which("valgrind") is None:
        sys.exit("run.py: valgrind is needed for --callgrind")
    with tempfile.TemporaryDirectory(prefix="plot-language-callgrind-") as tmp:
        out = Path(tmp) / "cg.out"
        plan = Path(tmp) / "plan.json"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--dump-before={MARK}",
                   "--dump-instr=no", sys.executable, str(Path(__file__).resolve()), "--callgrind-child", str(plan)]
        print("running the stub cases under callgrind (a few minutes)...", flush=True)
        proc = subprocess.run(command, capture_output=True, text=True, check=False)
        if proc.returncode != 0 or not plan.exists():
            sys.stderr.write(proc.stderr[-4000:])
            sys.exit("run.py: the callgrind run failed")
        labels = json.loads(plan.read_text())
        parts = sorted(Path(tmp).glob("cg.out.*"), key=lambda p: int(p.name.rsplit(".", 1)[1]))
        if len(parts) < len(labels):
            sys.exit(f"run.py: expected {len(labels)} profile parts, found {len(parts)}")
        totals = {}
        files = {}
        for label, path in zip(labels, parts, strict=False):
            if label is None:
                continue
            case, name, n = label
            totals[(case, name)] = (part_total(path), n)
            files[(case, name)] = path
        cases = list(dict.fromkeys(case for case, _name in totals))
        per_call = {}
        for case in cases:
            empty_ir, n = totals[(case, "empty")]
            for name in IMPLS:
                ir, n = totals[(case, name)]
                per_call[(case, name)] = (ir - empty_ir) / n
        breakdown_cases = [c for c in ("0x0", "1x1", "4x8 toggles", "1x10000", "1x10000 toggles") if c in cases]
        breakdowns = {}
        for case in breakdown_cases:
            n = totals[(case, "module")][1]
            module_costs = function_costs(files[(case, "module")])
            floor_costs = function_costs(files[(case, "floor")])
            breakdowns[case] = (n, module_costs, floor_costs)
        return format_callgrind(cases, per_call, breakdowns)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--callgrind", action="store_true", help="count instructions of the stub cases under callgrind")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--reps", type=int, default=30, help="batches per case (default 30)")
    parser.add_argument("--only", help="run only the cases whose group and name contain this text")
    parser.add_argument("--no-write", action="store_true", help=f"do not update {RESULTS.name}")
    parser.add_argument("--callgrind-child", metavar="PLAN", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        callgrind_child(args.callgrind_child)
        return
    impls, _floor = load_implementations()
    problems = check_same_calls(impls)
    if problems:
        print("The implementations do not make the same host calls:", *problems, sep="\n  ")
        sys.exit(1)
    print(f"same host calls in the same order: checked on {len(SCENARIOS)} recorded scenarios")
    if args.callgrind:
        title, body = "Instructions (callgrind)", run_callgrind(args)
    else:
        title, body = "Timing", run_timing(args, impls)
    print()
    print(body)
    if not args.no_write and not args.only:
        write_section(title, body)
        print(f"written to {RESULTS.relative_to(CHECKOUT)}")


if __name__ == "__main__":
    main()
