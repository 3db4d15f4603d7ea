"""Memory exhaustion: one allocation after another made to fail, over every
allocation of a call of refresh_cached_plot and of the module's import.

Each faulty run must end with its normal outcome or with a MemoryError (its
context may be anything), never with a crash, a SystemError or a reference
that stays taken. The runs happen in child interpreters
(tests/module/nomemory_child.py). A call's allocations are swept in one child, k
after k; a failing call makes a traceback entry whose code object is cached
for the rest of the process, so once a run has reached the host failure the
sweep goes on in a new child where that line is fresh again. An import can
only be attempted once per process: one child per k, up to the allocations of
the create and exec steps.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from child import CHECKOUT, last_report, probe, run_file

CHILD = os.path.join(CHECKOUT, "tests", "module", "nomemory_child.py")
# Consecutive normal imports after which k is past the exec step's end.
IMPORT_PAST_THE_END = 12
IMPORT_LIMIT = 2000

pytest.importorskip("_testcapi")


def child(*args, timeout=600):
    run = run_file(CHILD, *args, timeout=timeout)
    where = " ".join(map(str, args))
    report = last_report(run, f"{where}: ")
    assert "Fatal Python error" not in run.stderr, f"{where}:\n{run.stderr[-3000:]}"
    assert "SystemError" not in run.stderr, f"{where}:\n{run.stderr[-3000:]}"
    return report, run.stderr


@pytest.mark.parametrize(
    "scenario",
    [
        pytest.param("success", id="restores-and-rebuilds-toggles"),
        pytest.param("large", id="beyond-the-in-place-room"),
        pytest.param("replaced-zip", id="with-a-replaced-zip"),
        pytest.param("large-replaced-zip", id="beyond-the-in-place-room-with-a-replaced-zip"),
        pytest.param("fail-first", id="host-failure-at-line-22"),
        pytest.param("fail-last", id="host-failure-at-line-40"),
    ],
)
def test_call_survives_each_failing_allocation(scenario, record_property):
    start, in_a_row, reports = 0, 0, []
    while True:
        report, _ = child("call", scenario, start, in_a_row)
        reports.append(report)
        if report["done"]:
            break
        assert report["next"] is not None and report["next"] > start
        start, in_a_row = report["next"], report["in_a_row"]
    problems = [p for r in reports for p in r["problems"]]
    assert problems == []
    swept = reports[-1]["last_failing"] + 1
    memory = sum(r["outcomes"].get("memory", 0) for r in reports)
    record_property("allocation_points", swept)
    record_property("children", len(reports))
    # Every allocation but the last few runs swept failed the call somewhere.
    assert memory > 0
    assert swept >= memory
    leaking = [r["leaking"] for r in reports if r["leaking"] is not None]
    # Under the debug interpreter: no faulty run leaves a reference behind.
    assert leaking in ([], [[]])


@pytest.mark.parametrize("host, entry", [
    pytest.param("registered", "none", id="registered-hosts"),
    pytest.param("registered", "other", id="sys-modules-holds-another-module"),
    pytest.param("fallback", "none", id="plot-widget-from-the-submodule-fallback"),
    pytest.param("draining", "none", id="host-empties-free-lists-before-the-annotations"),
])
def test_import_survives_each_failing_allocation(host, entry, record_property):
    reports, notes = [], []
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        k = 0
        while k < IMPORT_LIMIT:
            batch = list(pool.map(lambda n: child("import", n, host, entry), range(k, k + 16)))
            reports += [report for report, _ in batch]
            notes += [(report["k"], err) for report, err in batch if err.strip()]
            k += 16
            tail = reports[-IMPORT_PAST_THE_END:]
            if len(tail) == IMPORT_PAST_THE_END and all(r["outcome"] == "normal" for r in tail):
                break
    assert k < IMPORT_LIMIT, "the import never got past its allocations"
    problems = [p for r in reports for p in r["problems"]]
    assert problems == []
    # Exhaustion in the submodule lookup or in the host's own __getattr__
    # gives the step's own ImportError ("replaced").
    assert {r["outcome"] for r in reports} == {"memory", "normal"} | (
        {"replaced"} if host != "registered" else set())
    # The objects that the module keeps are held as often after a failed
    # import and a retry as after one clean import.
    clean = reports[-1]["held"]
    assert [r["k"] for r in reports if r["held"] != clean] == []
    # No error is ignored on the way (none is printed as "Exception ignored").
    assert notes == []
    last_failing = max(r["k"] for r in reports if r["outcome"] == "memory")
    record_property("allocation_points", last_failing + 1)


def test_function_operations_survive_each_failing_allocation():
    # The first reads of the lazily made __doc__, __name__ and (emptied)
    # __annotations__, repr, and a keyword call through the call slot.
    report, _ = child("operations")
    assert report["problems"] == []
    # Each of them allocates, and fails when its allocation does.
    assert all(count > 0 for count in report["failed"].values()), report["failed"]


def test_capture_list_grown_by_a_getter_survives_each_failing_allocation():
    # A getter that adds axes to the call's own list through the collector
    # makes the capture grow past the room it reserved up front.
    report, _ = child("growing-capture")
    assert report["problems"] == []
    assert report["done"]
    assert report["outcomes"].get("memory", 0) > 0


def test_memory_errors_before_the_redraw_report_a_capture_line():
    # With a replaced zip, the capture also builds the lists handed to it,
    # before the redraw: an allocation failing anywhere before the redraw
    # reports one of the capture lines, the lists for the zip included.
    facts = probe("""
        import builtins
        from tests.module.child import (
            AllocationSweep, Axes, Figure, Line, Plot, import_with_zip, report, use_stand_in_hosts,
        )
        use_stand_in_hosts()
        builtin_zip = builtins.zip
        m = import_with_zip(lambda *iterables: builtin_zip(*iterables))

        # Set without allocating: the redraw is marked as entered even when
        # it fails at once.
        redrawn = [False]

        def redraw():
            redrawn[0] = True

        plot = Plot(Figure([Axes(lines=[Line(), Line()]), Axes(lines=[Line(), Line()])]))
        lines = {}
        sweep = AllocationSweep(limit=2000, enough=20)
        for k in sweep:
            redrawn[0] = False
            try:
                with sweep:
                    m.refresh_cached_plot(None, plot, redraw)
            except MemoryError as error:
                tb = error.__traceback__
                while tb is not None:
                    if tb.tb_frame.f_code.co_filename == "src/gui/plot_language" and not redrawn[0]:
                        lines.setdefault(tb.tb_lineno, k)
                    tb = tb.tb_next
                del error, tb
        report(lines=sorted(lines))
    """)
    lines = facts["lines"]
    # The lists for the zip fail at 23 (the views) and 25 (the visibility).
    assert {23, 25} <= set(lines) <= {22, 23, 24, 25}, lines


def test_keyword_calls_through_the_call_slot_that_run_out_of_memory_leave_nothing_behind():
    # The call slot copies a keyword dict into an argument array and a
    # names tuple: whichever of them cannot be made, the other is given
    # back. Repeating a call that fails at the same allocation must not
    # grow the blocks in use.
    facts = probe("""
        import sys
        from tests.module.child import AllocationSweep, Plot, report, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        f = m.refresh_cached_plot
        call = type(f).__call__
        plot = Plot()
        redraw = lambda: None

        def attempt(k):
            # Pairs taken from the free list, so that the names tuple is
            # allocated.
            drained = [(j, k) for j in range(2100)]
            try:
                with AllocationSweep(k):
                    call(f, None, plot=plot, redraw=redraw)
            except MemoryError:
                return True
            finally:
                del drained
            return False

        for _ in range(20):
            attempt(10**6)
        growth = {}
        for k in range(50):
            if not attempt(k):
                continue
            before = sys.getallocatedblocks()
            for _ in range(200):
                attempt(k)
            growth[k] = sys.getallocatedblocks() - before
        report(growth=growth)
    """)
    growth = facts["growth"]
    assert growth and max(growth.values()) < 50, growth


IMPORT_NAMES_PROBE = """
    import importlib.util, sys
    from tests.module.child import AllocationSweep, report, use_stand_in_hosts
    use_stand_in_hosts()
    # Built at run time, so not interned: interning it later hands back
    # another object only if the import made that name.
    probe = "".join(["_trace", "_lines"])
    spec = importlib.util.find_spec("src.gui.plot_language")
    failing = AllocationSweep(K)
    try:
        with failing:
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
    except MemoryError as error:
        entries, tb = [], error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                entries.append(tb.tb_lineno)
            tb = tb.tb_next
        report(failed=True, entries=entries, **{"names made": sys.intern(probe) is not probe})
    else:
        report(failed=False)
"""


def test_import_failing_before_its_names_exist_carries_no_traceback_entry():
    # The exec step makes its names (its last interned one is
    # "_trace_lines") before any step that reports a line: a memory error
    # up to then carries no entry, and every entry comes after them.
    runs, k = [], 0
    with ThreadPoolExecutor(max_workers=4) as pool:
        while sum(bool(r.get("entries")) for r in runs) < 8 and k < IMPORT_LIMIT:
            runs += pool.map(lambda n: probe(IMPORT_NAMES_PROBE.replace("K", str(n))), range(k, k + 16))
            k += 16
    failed = [r for r in runs if r["failed"]]
    assert [r for r in failed if r["entries"] and not r["names made"]] == []
    assert any(not r["names made"] for r in failed) and any(r["entries"] for r in failed)


def test_toggle_mapping_is_made_before_the_registry_is_read():
    # Memory runs out for the toggle mapping before the tab's registry is
    # read: the call fails at line 39 and the registry's property never ran.
    facts = probe("""
        from tests.module.child import AllocationSweep, Axes, Figure, Plot, report, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        class Tab:
            reads = 0
            @property
            def _trace_lines(self):
                Tab.reads += 1
                return {}
            def _rebuild_trace_toggles(self, mapping):
                pass

        plot = Plot(Figure([Axes()]))
        tab, redraw = Tab(), lambda: None
        seen = []
        sweep = AllocationSweep(limit=500, enough=20)
        for _ in sweep:
            # Empty dicts come from the allocator, not the free list.
            drained = [{} for _ in range(200)]
            Tab.reads = 0
            try:
                with sweep:
                    m.refresh_cached_plot(tab, plot, redraw)
            except MemoryError as error:
                tb = error.__traceback__
                while tb.tb_next is not None and tb.tb_frame.f_code.co_filename != "src/gui/plot_language":
                    tb = tb.tb_next
                seen.append([tb.tb_lineno, Tab.reads])
                del error, tb
            finally:
                del drained
        report(seen=seen)
    """)
    seen = facts["seen"]
    assert [39, 0] in seen, seen


RESTORE_PROBE = """
    import array, builtins
    from tests.module.child import (
        AllocationSweep, Axes, Figure, Line, Plot, import_with_zip, report, use_stand_in_hosts,
    )
    use_stand_in_hosts()
    if REPLACED_ZIP:
        builtin_zip = builtins.zip
        m = import_with_zip(lambda *iterables: builtin_zip(*iterables))
    else:
        import src.gui.plot_language as m

    # Counters that allocate nothing: small ints in a preallocated array.
    seen = array.array("b", [0, 0])  # redraws, calls of the marked setter

    class MarkedLine(Line):
        def set_visible(self, value):
            seen[1] += 1
            self.visible = value

    class MarkedAxes(Axes):
        def set_xlim(self, value):
            seen[1] += 1
            self.xlim = value

    def redraw():
        seen[0] = 1

    if REPLACED_ZIP:
        axes = [MarkedAxes() for _ in range(9)]
    else:
        axes = [Axes(lines=(MarkedLine(), MarkedLine()))]
    plot = Plot(Figure(axes))
    lines = set()
    sweep = AllocationSweep(limit=3000, enough=20)
    for k in sweep:
        seen[0] = seen[1] = 0
        try:
            with sweep:
                m.refresh_cached_plot(None, plot, redraw)
        except MemoryError as error:
            tb = error.__traceback__
            while tb is not None:
                if tb.tb_frame.f_code.co_filename == "src/gui/plot_language":
                    if seen[0] and seen[1] == MARKED_BEFORE:
                        lines.add(tb.tb_lineno)
                tb = tb.tb_next
            del error, tb
    report(lines=sorted(lines))
"""


@pytest.mark.parametrize(
    ("replaced_zip", "marked_before", "expected", "allocating"),
    [
        # Lines held in a tuple: the captured values go into a list for the
        # zip with the lines, at line 31 (27: the axes read again).
        pytest.param(False, 0, {27, 31}, 31, id="values-of-lines-that-are-no-list"),
        # The ninth axes outgrows the room held for the second pass: line 29,
        # as the zip's items are (31: the zip of its lines; 34: the eighth
        # axes' set_ylim).
        pytest.param(True, 8, {29, 31, 34}, 29, id="axes-held-beyond-the-in-place-room"),
    ],
)
def test_memory_errors_in_the_restore_report_the_line_of_their_step(
        replaced_zip, marked_before, expected, allocating):
    # The runs that fail after the redraw and before the marked setter of
    # the axes or lines in question runs.
    facts = probe(RESTORE_PROBE.replace("REPLACED_ZIP", str(replaced_zip))
                  .replace("MARKED_BEFORE", str(marked_before)))
    lines = set(facts["lines"])
    assert allocating in lines and lines <= expected, sorted(lines)


def test_visibility_values_are_let_go_when_the_capture_cannot_grow():
    # More visibility values than the capture holds in place, from lines
    # that are not a list (whose room is not made up front): the value whose
    # push finds the room full, when the room cannot grow, is released with
    # those taken before it.
    facts = probe("""
        import gc
        from tests.module.child import AllocationSweep, Axes, Figure, Line, Plot, report, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        class Value:
            live = 0
            def __init__(self):
                Value.live += 1
            def __del__(self):
                Value.live -= 1

        class Fresh(Line):
            def get_visible(self):
                return Value()
            def set_visible(self, value):
                pass

        plot = Plot(Figure([Axes(lines=tuple(Fresh() for _ in range(80)))]))
        leaks, failures = [], 0
        sweep = AllocationSweep(limit=3000, enough=20)
        for k in sweep:
            try:
                with sweep:
                    m.refresh_cached_plot(None, plot, lambda: None)
            except MemoryError:
                failures += 1
            gc.collect()
            if Value.live:
                leaks.append((k, Value.live))
                Value.live = 0
        report(leaks=leaks, failures=failures, done=sweep.done)
    """)
    assert facts["done"] and facts["failures"] > 0
    assert facts["leaks"] == []
