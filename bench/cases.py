"""The benchmark's cases: which hosts each one times, how it calls, its targets."""

from __future__ import annotations

from collections import deque
from itertools import repeat

from hosts import Stub, stub_hosts


class Case:
    """One benchmark case: hosts per implementation, a call style, targets."""

    def __init__(self, group, name, make, *, style="positional", per=1, min_speedup=None, lines=0):
        self.group, self.name, self.make, self.style, self.per = group, name, make, style, per
        self.min_speedup, self.lines = min_speedup, lines

    def hosts(self, impls):
        """Fresh hosts per run of the case, so no case keeps another's alive."""
        return self.make(impls)


def shared(factory):
    """The same host objects for every implementation."""
    return lambda impls: dict.fromkeys(impls, factory())


def per_implementation(factory):
    """Host objects made for each implementation, factory(fn)."""
    return lambda impls: {name: factory(fn) for name, fn in impls.items()}


# The stated yardstick/module target by size. verdicts.py judges it against
# what the floor allows in the same run, and module/floor against one ceiling.
STUB_SPEEDUPS = {(1, 1): 2.0, (4, 8): 1.5, (16, 64): 1.4, (1, 10000): 1.3}


def stub_cases():
    cases = []
    for (n_axes, n_lines), speedup in STUB_SPEEDUPS.items():
        for toggles in (False, True):
            name = f"{n_axes}x{n_lines}" + (" toggles" if toggles else "")
            cases.append(Case(
                "stub", name,
                shared(lambda a=n_axes, n=n_lines, t=toggles: stub_hosts(a, n, t)),
                min_speedup=speedup, lines=n_axes * n_lines,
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
