"""The benchmark's implementations and host objects.

The three implementations of refresh_cached_plot; stub hosts, whose every
operation is a C-level callable, for timing; recording hosts, which log every
host call, to check that the three make the same calls in the same order.
"""

from __future__ import annotations

import os
import sys
from collections import deque
from itertools import repeat
from pathlib import Path

BENCH = Path(__file__).resolve().parent
CHECKOUT = BENCH.parent
IMPLS = ("module", "yardstick", "floor")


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
