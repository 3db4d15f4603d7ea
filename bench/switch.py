"""Benchmark of a language switch in the project's own host.

``SParameterTab`` on the sample result, N tabs in a ``QTabWidget`` with the
first one current (so one tab is visible), the window shown on Qt's
offscreen platform. One switch is ``LanguageSwitch.switch()`` followed by
the event loop run until it is idle: no canvas has a draw pending and a
further pass over the event loop draws nothing. The languages go round
de, fr, es, en; the figure is the median of the switches, with the CPU time
of the process beside the wall-clock time (the machine is shared).

The split of the 1-tab switch times, inside the same switches:

- redraw:        the tab's ``redraw()``;
- module:        ``refresh_cached_plot`` less the redraw, the toggle rebuild
                 and any draw inside it;
- toggles:       the tab's ``_rebuild_trace_toggles`` (the check boxes), less
                 a canvas draw that it causes;
- canvas draw:   the canvas's ``draw()`` (Agg), wherever it runs, of which
                 the layout engine's part is shown on its own;
- rest:          everything else (Qt's event delivery, layout, painting).

    python bench/switch.py [--switches N] [--tabs 1,5,20] [--write LABEL]

Run through ``./dev bench --switch [ARGS]``. ``--write LABEL`` puts the
tables into bench/switch.md under that heading (replacing a section of the
same heading).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
RESULTS = CHECKOUT / "bench" / "switch.md"
sys.path.insert(0, str(CHECKOUT))
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtWidgets import QApplication, QTabWidget  # noqa: E402

import src.gui.tabs.sparameter_tab as tab_module  # noqa: E402
from src.gui.tabs.sparameter_data import compute_result, load_network  # noqa: E402
from src.gui.tabs.sparameter_tab import SParameterTab  # noqa: E402
from src.gui.translations import LanguageSwitch  # noqa: E402

LANGUAGES = ("de", "fr", "es", "en")
PARTS = ("redraw", "module", "toggles", "canvas draw", "layout engine", "rest")


class Clock:
    """Wall time per part, reset for every switch.

    Parts nest (the toggle rebuild may paint, and so draw, the canvas): each
    part keeps only its own time, without that of the parts inside it.
    """

    def __init__(self):
        self.parts = dict.fromkeys(PARTS, 0)
        self.draws = 0
        self._open = []

    def reset(self):
        self.parts = dict.fromkeys(PARTS, 0)
        self.draws = 0

    def wrap(self, part, function, count=False):
        def timed(*args, **kwargs):
            self._open.append(part)
            start = time.perf_counter_ns()
            try:
                return function(*args, **kwargs)
            finally:
                elapsed = time.perf_counter_ns() - start
                self._open.pop()
                self.parts[part] += elapsed
                if self._open:
                    self.parts[self._open[-1]] -= elapsed
                if count:
                    self.draws += 1
        return timed


def instrument(tab, clock):
    """Time the parts of ``tab``'s switch on the instance (and the module's function)."""
    tab.redraw = clock.wrap("redraw", tab.redraw)
    tab._rebuild_trace_toggles = clock.wrap("toggles", tab._rebuild_trace_toggles)
    tab.plot.draw = clock.wrap("canvas draw", tab.plot.draw, count=True)
    engine = tab.plot.fig.get_layout_engine()
    if engine is not None:
        engine.execute = clock.wrap("layout engine", engine.execute)


def patch_module_call(clock):
    """Time every call of refresh_cached_plot, wherever the host layer calls it from."""
    import importlib

    for name in ("src.gui.tabs.sparameter_tab", "src.gui.widgets.language_refresh"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        if hasattr(module, "refresh_cached_plot"):
            module.refresh_cached_plot = clock.wrap("module", module.refresh_cached_plot)


def run_until_idle(app, canvases):
    """The event loop until no draw is pending and one more pass draws nothing."""
    quiet = 0
    while quiet < 3:
        app.processEvents()
        if any(getattr(canvas, "_draw_pending", False) for canvas in canvases):
            quiet = 0
        else:
            quiet += 1


def measure(app, result, count, switches, clock):
    """Median wall and CPU ms of a switch with ``count`` tabs; the 1-tab split too."""
    window = QTabWidget()
    window.resize(1100, 700)
    tabs = [SParameterTab(result) for _ in range(count)]
    for index, tab in enumerate(tabs):
        window.addTab(tab, str(index + 1))
    window.show()
    canvases = [tab.plot for tab in tabs]
    run_until_idle(app, canvases)
    instrument(tabs[0], clock)
    switch = LanguageSwitch()
    walls, cpus, splits, draws = [], [], [], []
    for number in range(switches + 1):
        clock.reset()
        language = LANGUAGES[number % len(LANGUAGES)]
        wall, cpu = time.perf_counter_ns(), time.process_time_ns()
        switch.switch(language)
        run_until_idle(app, canvases)
        wall, cpu = time.perf_counter_ns() - wall, time.process_time_ns() - cpu
        if number == 0:
            continue  # the first switch loads the translations
        walls.append(wall / 1e6)
        cpus.append(cpu / 1e6)
        parts = {part: ns / 1e6 for part, ns in clock.parts.items()}
        parts["rest"] = walls[-1] - sum(parts.values())
        parts["canvas draw"] += parts["layout engine"]
        splits.append(parts)
        draws.append(clock.draws)
    switch.switch("en")
    run_until_idle(app, canvases)
    window.close()
    window.deleteLater()
    app.processEvents()
    split = {part: statistics.median(s[part] for s in splits) for part in PARTS}
    return statistics.median(walls), statistics.median(cpus), split, statistics.median(draws)


def tables(figures, split, draws):
    one = figures[min(figures)][0]
    lines = ["| tabs | wall ms (median) | CPU ms (median) | × 1 tab (wall) |", "|---:|---:|---:|---:|"]
    for count, (wall, cpu) in sorted(figures.items()):
        lines.append(f"| {count} | {wall:.1f} | {cpu:.1f} | {wall / one:.2f} |")
    lines += ["", f"Split of the 1-tab switch (medians, ms; canvas draws per switch: {draws:g}):", "",
              "| part | ms |", "|---|---:|"]
    for part in PARTS:
        name = f"  of which {part}" if part == "layout engine" else part
        lines.append(f"| {name} | {split[part]:.1f} |")
    return "\n".join(lines)


def write_section(label, body):
    text = RESULTS.read_text() if RESULTS.exists() else "# Language switch benchmark\n\n"
    heading = f"## {label}\n"
    sections = text.split("\n## ")
    head, rest = sections[0], [f"## {s}" for s in sections[1:]]
    rest = [s for s in rest if not s.startswith(heading)]
    rest.append(heading + "\n" + body + "\n")
    RESULTS.write_text("\n".join([head.rstrip("\n") + "\n", *[s.rstrip("\n") + "\n" for s in rest]]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--switches", type=int, default=8, help="switches per tab count (default 8)")
    parser.add_argument("--tabs", default="1,5,20", help="tab counts, comma-separated (default 1,5,20)")
    parser.add_argument("--write", metavar="LABEL", help=f"write the tables to {RESULTS.name} under LABEL")
    args = parser.parse_args(argv)
    app = QApplication.instance() or QApplication([])
    result = compute_result(load_network())
    clock = Clock()
    patch_module_call(clock)
    figures, split, draws = {}, None, None
    for count in (int(c) for c in args.tabs.split(",")):
        wall, cpu, parts, drawn = measure(app, result, count, args.switches, clock)
        figures[count] = (wall, cpu)
        if split is None:
            split, draws = parts, drawn
        print(f"{count:3d} tabs: {wall:8.1f} ms wall, {cpu:8.1f} ms CPU", flush=True)
    body = tables(figures, split, draws)
    print()
    print(body)
    if args.write:
        write_section(args.write, body)
        print(f"written to {RESULTS.relative_to(CHECKOUT)}")


if __name__ == "__main__":
    main()
