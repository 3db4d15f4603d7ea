"""Lines that failures report where nothing else shows them: the capture's
buffer that cannot grow, and the traceback cache searched past its entries.

Each runs in a child interpreter: the module's traceback cache lasts as long
as the process.
"""

from __future__ import annotations

import pytest

from child import probe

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
    facts = probe(f"""
        import _testcapi
        from tests.child import Axes, Line, report, use_stand_in_hosts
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

        class Plot:
            fig = Figure()
            def draw_idle(self):
                pass

        plot, redraw = Plot(), lambda: None
        window, normal = [], 0
        for k in range(400):
            Figure.handed, Counting.getters = False, 0
            _testcapi.set_nomemory(k, k + 1)
            try:
                m.refresh_cached_plot(None, plot, redraw)
            except MemoryError as error:
                _testcapi.remove_mem_hooks()
                normal = 0
                if Figure.handed and Counting.getters == 0:
                    tb, lines = error.__traceback__, []
                    while tb is not None:
                        if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                            lines.append(tb.tb_lineno)
                        tb = tb.tb_next
                    window.append(lines)
                del error
            else:
                _testcapi.remove_mem_hooks()
                normal += 1
                if normal == 20:
                    break
        report(window=window, normal=normal)
    """)
    assert facts["normal"] == 20
    assert facts["window"] and all(lines == [23] for lines in facts["window"]), facts["window"]


def test_marks_that_cannot_grow_report_line_25():
    # With more axes than the marks' in-place room, the mark of the end of the
    # visibility values needs the heap, after every getter of line 24 and
    # before the redraw. An allocation failing in that window reports line 25.
    pytest.importorskip("_testcapi")
    facts = probe(f"""
        import _testcapi, itertools
        from tests.child import Axes, Figure, Plot, report, use_stand_in_hosts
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
        window, normal = [], 0
        for k in range(400):
            Counting.getters = 0
            before = repr(counter)
            _testcapi.set_nomemory(k, k + 1)
            try:
                m.refresh_cached_plot(None, plot, redraw)
            except MemoryError as error:
                _testcapi.remove_mem_hooks()
                normal = 0
                if Counting.getters == {MARKED_AXES} and repr(counter) == before:
                    tb, lines = error.__traceback__, []
                    while tb is not None:
                        if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                            lines.append(tb.tb_lineno)
                        tb = tb.tb_next
                    window.append(lines)
                del error
            else:
                _testcapi.remove_mem_hooks()
                normal += 1
                if normal == 20:
                    break
        report(window=window, normal=normal)
    """)
    assert facts["normal"] == 20
    assert facts["window"] and all(lines == [25] for lines in facts["window"]), facts["window"]


def test_failures_at_lines_past_every_cached_one():
    # Each new line is above every line cached so far, so the cache is
    # searched up to its end each time, and repeated lines find their entry.
    # The sanitizer build grows the cache two entries at a time: a read past
    # the entries in use is a read past the allocation, which ASan reports.
    facts = probe("""
        from tests.child import Figure, Plot, report, use_stand_in_hosts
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
