"""Lines that failures report where nothing else shows them: the capture's
buffer that cannot grow, and the traceback cache searched past its entries.

Each runs in a child interpreter: the module's traceback cache lasts as long
as the process.
"""

from __future__ import annotations

import textwrap

import pytest

from child import probe

# Allocation k fails in the k-th call, for k = 0, 1, ... until 20 calls in a
# row succeed; for each failure that in_window() places in the window, the
# module's traceback lines. The scenario defines start(), call() and in_window().
WINDOW_SWEEP = """
from tests.module.child import AllocationSweep, report
window = []
sweep = AllocationSweep(limit=400, enough=20)
for k in sweep:
    start()
    try:
        with sweep:
            call()
    except MemoryError as error:
        if in_window():
            tb, lines = error.__traceback__, []
            while tb is not None:
                if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                    lines.append(tb.tb_lineno)
                tb = tb.tb_next
            window.append(lines)
        del error
report(window=window, done=sweep.done)
"""


def window_lines(scenario):
    """The lines that failures in the scenario's window report, after a sweep that ran
    until calls succeeded again."""
    facts = probe(textwrap.dedent(scenario) + WINDOW_SWEEP)
    assert facts["done"]
    assert facts["window"], "no allocation failed in the window"
    return facts["window"]

# More axes than the capture's in-place room holds (16 views of four values).
MANY_AXES = 17
# More axes than its in-place marks of where each axes' visibility values start hold
# (8 axes and the end).
MARKED_AXES = 9


def test_capture_buffer_that_cannot_grow_reports_line_23():
    # With more axes than fit in place, the capture makes room for all their
    # views at once, after fig.axes was read and before the first getter
    # runs. An allocation failing in that window is that one, or the first
    # getter's call itself: both report line 23.
    pytest.importorskip("_testcapi")
    window = window_lines(f"""
        from tests.module.child import Axes, Line, Plot, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        class Counting(Axes):
            getters = 0
            def get_xlim(self):
                Counting.getters += 1
                return self.xlim

        made = [Counting(lines=[Line()]) for _ in range({MANY_AXES})]

        class Figure:
            handed = False
            @property
            def axes(self):
                # A fresh list, which the call takes over without a copy.
                axes = list(made)
                Figure.handed = True
                return axes

        plot, redraw = Plot(Figure()), lambda: None

        def start():
            Figure.handed, Counting.getters = False, 0

        def call():
            m.refresh_cached_plot(None, plot, redraw)

        def in_window():
            return Figure.handed and Counting.getters == 0
    """)
    assert all(lines == [23] for lines in window), window


def test_marks_that_cannot_grow_report_line_25():
    # With more axes than the marks' in-place room, the mark of the end of the
    # visibility values needs the heap, after every getter of line 24 and
    # before the redraw. An allocation failing in that window reports line 25.
    pytest.importorskip("_testcapi")
    window = window_lines(f"""
        import itertools
        from tests.module.child import Axes, Figure, Plot, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        class Counting(Axes):
            getters = 0
            def get_autoscaley_on(self):
                Counting.getters += 1
                return self.autoy

        plot = Plot(Figure([Counting() for _ in range({MARKED_AXES})]))
        # A redraw that allocates nothing and tells whether it ran: its count moves.
        counter = itertools.count()
        redraw = counter.__next__
        before = None

        def start():
            global before
            Counting.getters, before = 0, repr(counter)

        def call():
            m.refresh_cached_plot(None, plot, redraw)

        def in_window():
            return Counting.getters == {MARKED_AXES} and repr(counter) == before
    """)
    assert all(lines == [25] for lines in window), window


def test_failures_at_lines_past_every_cached_one():
    # Each new line is above every line cached so far, so the cache is
    # searched up to its end each time, and repeated lines find their entry.
    # The sanitizer build grows the cache two entries at a time: a read past
    # the entries in use is a read past the allocation, which ASan reports.
    facts = probe("""
        from tests.module.child import Figure, Plot, report, use_stand_in_hosts
        use_stand_in_hosts()
        from src.gui.plot_language import refresh_cached_plot as f

        class Failing(Exception):
            pass

        def raise_failing():
            raise Failing

        class NoRepaint(Plot):
            draw_idle = staticmethod(raise_failing)

        calls = {
            10: lambda: f(),
            22: lambda: f(None, object(), lambda: None),
            26: lambda: f(None, Plot(), raise_failing),
            40: lambda: f(None, NoRepaint(Figure()), lambda: None),
        }
        seen = []
        for line in (10, 22, 26, 40, 22, 40, 10):
            try:
                calls[line]()
            except Exception as error:
                tb = error.__traceback__
                while tb.tb_frame.f_code.co_filename != "src/gui/plot_language":
                    tb = tb.tb_next
                seen.append((tb.tb_lineno, tb.tb_frame.f_code))
                del error, tb
        codes = {}
        shared = all(codes.setdefault(line, code) is code for line, code in seen)
        report(lines=[line for line, _ in seen], shared=shared)
    """)
    assert facts == {"lines": [10, 22, 26, 40, 22, 40, 10], "shared": True}
