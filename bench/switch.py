"""Benchmark of a language switch in the project's own host.

Two pinned figures, each an ``SParameterTab`` alone in a shown window
(1100x700, Qt's offscreen platform):

- sample:  the tab on the shipped sample file (src/gui/data/sample.s2p);
- 2x4x1000: the tab on a made-up result of 2 axes x 4 traces of 1,000 points.

One switch is ``LanguageSwitch.switch()`` followed by the event loop run
until it is idle: no canvas has a draw pending and further passes draw
nothing. Its baseline is what the switch cannot do without: the tab's own
``redraw()`` plus one canvas ``draw()`` of the same figure, both called
directly, in the same language right after the switch. Switches and
baselines are interleaved pair by pair (languages in turn de, fr, es, en);
the figure is the ratio switch/baseline per pair, judged on its
interquartile range against RATIO_LIMIT as bench/verdicts.py judges the
module (NOT MET only when the whole range is above it).

The split of the switch times, inside the same switches (each part without
the parts inside it):

- redraw:       the tab's ``redraw()``;
- module:       ``refresh_cached_plot`` less what it calls of the parts here;
- keeper:       ``PlotSwitch.run`` (what is kept beyond the module, the
                keeper's part) less the module;
- toggles:      ``TraceTogglePanel.rebuild`` (the check boxes);
- canvas draw:  the canvas's ``draw()`` (Agg), wherever it runs, of which
                the layout engine's part is shown on its own;
- rest:         everything else (the translators, Qt's event delivery,
                layout, painting).

Then the tab counts: N tabs in a ``QTabWidget``, the first one current, one
window per count, each shown in turn round by round (so the counts are
interleaved too) and a switch timed while it is shown.

    python bench/switch.py [--pairs N] [--switches N] [--tabs 1,5,20] [--write LABEL]

Run through ``./dev bench --switch [ARGS]``; pin it to cores with taskset,
the machine is shared. ``--write LABEL`` puts the tables into bench/switch.md
under that heading (replacing a section of the same heading).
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
sys.path.insert(0, str(CHECKOUT / "bench"))
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np  # noqa: E402
from PySide6.QtWidgets import QApplication, QTabWidget  # noqa: E402

import src.gui.widgets.language_refresh as language_refresh  # noqa: E402
from src.gui.tabs.sparameter_data import (SAMPLE_S2P, SParameterResult, Trace, compute_result,  # noqa: E402
                                          read_touchstone_2port)
from src.gui.tabs.sparameter_tab import SParameterPlotTab, SParameterTab  # noqa: E402
from src.gui.translations import LanguageSwitch  # noqa: E402
from src.gui.widgets.plot_canvas import PlotWidget  # noqa: E402
from src.gui.widgets.plot_switch import PlotSwitch  # noqa: E402
from src.gui.widgets.trace_toggles import TraceTogglePanel  # noqa: E402
from verdicts import judge, quartiles  # noqa: E402

LANGUAGES = ("de", "fr", "es", "en")
PARTS = ("redraw", "module", "keeper", "toggles", "canvas draw", "layout engine", "rest")
RATIO_LIMIT = 1.05
TABS_LIMIT = 1.3


class Clock:
    """Wall time per part, reset for every switch; each part keeps only its own time."""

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


def instrument(clock):
    """Time the parts on the classes and the module's name in the host layer, before any tab is made."""
    SParameterPlotTab.redraw = clock.wrap("redraw", SParameterPlotTab.redraw)
    language_refresh.refresh_cached_plot = clock.wrap("module", language_refresh.refresh_cached_plot)
    PlotSwitch.run = clock.wrap("keeper", PlotSwitch.run)
    TraceTogglePanel.rebuild = clock.wrap("toggles", TraceTogglePanel.rebuild)
    PlotWidget.draw = clock.wrap("canvas draw", PlotWidget.draw, count=True)


def time_layout_engine(tab, clock):
    engine = tab.plot.fig.get_layout_engine()
    if engine is not None:
        engine.execute = clock.wrap("layout engine", engine.execute)


def pinned_results():
    """The two pinned figures' results."""
    sample = compute_result(read_touchstone_2port(SAMPLE_S2P))
    f = np.linspace(1.0, 10.0, 1000)
    reflection = tuple(Trace("reflection", (p, p), -20.0 + 6.0 * np.sin(f * (p + 1) / 3.0) - p) for p in (1, 2, 3, 4))
    transmission = tuple(Trace("transmission", ports, -3.0 - 0.3 * k * f + np.cos(f * (k + 1)) / 2.0)
                         for k, ports in enumerate(((2, 1), (1, 2), (3, 1), (1, 3))))
    made = SParameterResult("2x4x1000", "made up", 4, f, (("reflection", reflection), ("transmission", transmission)))
    return {"sample": sample, "2x4x1000": made}


def run_until_idle(app, canvases):
    """The event loop until no draw is pending and three more passes draw nothing."""
    quiet = 0
    while quiet < 3:
        app.processEvents()
        if any(getattr(canvas, "_draw_pending", False) for canvas in canvases):
            quiet = 0
        else:
            quiet += 1


def measure_pairs(app, result, pairs, clock, switch):
    """Per pair: (switch ms, baseline ms, split of the switch, canvas draws in the switch)."""
    tab = SParameterTab(result)
    tab.resize(1100, 700)
    tab.show()
    run_until_idle(app, [tab.plot])
    time_layout_engine(tab, clock)
    rows = []
    for number in range(pairs + 1):
        language = LANGUAGES[number % len(LANGUAGES)]
        clock.reset()
        start = time.perf_counter_ns()
        switch.switch(language)
        run_until_idle(app, [tab.plot])
        wall = (time.perf_counter_ns() - start) / 1e6
        parts = {part: ns / 1e6 for part, ns in clock.parts.items()}
        draws = clock.draws
        start = time.perf_counter_ns()
        tab.redraw()
        tab.plot.draw()
        baseline = (time.perf_counter_ns() - start) / 1e6
        run_until_idle(app, [tab.plot])  # the repaint that the draw queued, outside the baseline
        if number == 0:
            continue  # the first switch loads the translations
        parts["rest"] = wall - sum(parts.values())
        parts["canvas draw"] += parts["layout engine"]
        rows.append((wall, baseline, parts, draws))
    tab.close()
    tab.deleteLater()
    app.processEvents()
    return rows


def measure_tabs(app, result, counts, switches, clock, switch):
    """Median wall ms of a switch per tab count, the counts interleaved round by round."""
    windows = {}
    for count in counts:
        window = QTabWidget()
        window.resize(1100, 700)
        tabs = [SParameterTab(result) for _ in range(count)]
        for index, tab in enumerate(tabs):
            window.addTab(tab, str(index + 1))
        windows[count] = (window, [tab.plot for tab in tabs])
    walls = {count: [] for count in counts}
    draws = {count: [] for count in counts}
    number = 0
    for round_ in range(switches + 1):
        for count in counts:
            window, canvases = windows[count]
            window.show()
            run_until_idle(app, canvases)  # a switch missed while hidden is made up here, untimed
            clock.reset()
            start = time.perf_counter_ns()
            switch.switch(LANGUAGES[number % len(LANGUAGES)])
            run_until_idle(app, canvases)
            wall = (time.perf_counter_ns() - start) / 1e6
            number += 1
            window.hide()
            if round_ > 0:
                walls[count].append(wall)
                draws[count].append(clock.draws)
    for window, _ in windows.values():
        window.close()
        window.deleteLater()
    app.processEvents()
    return {count: (statistics.median(walls[count]), statistics.median(draws[count])) for count in counts}


def ratio_table(figures):
    lines = ["| figure | pairs | switch ms | redraw + draw ms | ratio q1 | median | q3 | ≤ 1.05 | draws per switch |",
             "|---|---:|---:|---:|---:|---:|---:|---|---:|"]
    for name, rows in figures.items():
        ratios = [wall / baseline for wall, baseline, _, _ in rows]
        low, mid, high = quartiles(ratios)
        verdict = judge(ratios, RATIO_LIMIT, at_most=True).text
        draws = sorted({d for _, _, _, d in rows})
        lines.append(f"| {name} | {len(rows)} | {statistics.median(r[0] for r in rows):.1f} | "
                     f"{statistics.median(r[1] for r in rows):.1f} | {low:.3f} | {mid:.3f} | {high:.3f} | {verdict} | "
                     f"{', '.join(map(str, draws))} |")
    return "\n".join(lines)


def split_table(figures):
    names = list(figures)
    lines = ["| part | " + " | ".join(f"{n} ms" for n in names) + " |", "|---|" + "---:|" * len(names)]
    for part in PARTS:
        label = f"  of which {part}" if part == "layout engine" else part
        cells = [f"{statistics.median(r[2][part] for r in figures[n]):.2f}" for n in names]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def tabs_table(tabs):
    one = tabs[min(tabs)][0]
    lines = ["| tabs | wall ms (median) | × 1 tab | draws per switch (median) |", "|---:|---:|---:|---:|"]
    for count, (wall, draws) in sorted(tabs.items()):
        lines.append(f"| {count} | {wall:.1f} | {wall / one:.2f} | {draws:g} |")
    worst = max(wall for wall, _ in tabs.values()) / one
    lines.append("")
    lines.append(f"Most tabs against one: {worst:.2f} (≤ {TABS_LIMIT}: {'met' if worst <= TABS_LIMIT else 'NOT MET'})")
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
    parser.add_argument("--pairs", type=int, default=64, help="switch/baseline pairs per figure (default 64)")
    parser.add_argument("--switches", type=int, default=8, help="switches per tab count (default 8)")
    parser.add_argument("--tabs", default="1,5,20", help="tab counts, comma-separated (default 1,5,20)")
    parser.add_argument("--write", metavar="LABEL", help=f"write the tables to {RESULTS.name} under LABEL")
    args = parser.parse_args(argv)
    app = QApplication.instance() or QApplication([])
    clock = Clock()
    instrument(clock)
    switch = LanguageSwitch()
    results = pinned_results()
    cores = sorted(os.sched_getaffinity(0))
    load_before = os.getloadavg()
    figures = {name: measure_pairs(app, result, args.pairs, clock, switch) for name, result in results.items()}
    tabs = measure_tabs(app, results["sample"], [int(c) for c in args.tabs.split(",")], args.switches, clock, switch)
    load_after = os.getloadavg()
    switch.switch("en")
    app.processEvents()
    body = "\n".join([
        f"Cores {','.join(map(str, cores))} of {os.cpu_count()}; load average (1, 5, 15 min) "
        f"{'/'.join(f'{v:.1f}' for v in load_before)} before, {'/'.join(f'{v:.1f}' for v in load_after)} after.",
        "", "Switch against the tab's redraw plus one canvas draw, per interleaved pair:", "",
        ratio_table(figures), "", "Split of the switches (medians, ms):", "", split_table(figures), "",
        f"Tab counts (sample figure, medians of {args.switches} switches, interleaved):", "", tabs_table(tabs)])
    print(body)
    if args.write:
        write_section(args.write, body)
        print(f"written to {RESULTS.relative_to(CHECKOUT)}")


if __name__ == "__main__":
    main()
