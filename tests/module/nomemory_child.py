"""Child process of tests/module/test_nomemory.py: makes one allocation fail
(``_testcapi.set_nomemory(k, k + 1)``) during a call of refresh_cached_plot or
during the module's import, for a range of k, and prints a JSON report.

    python tests/module/nomemory_child.py call SCENARIO START NORMAL_RUNS_BEFORE
    python tests/module/nomemory_child.py import K HOST ENTRY
        HOST: registered, fallback or draining; ENTRY: none or other
    python tests/module/nomemory_child.py operations
    python tests/module/nomemory_child.py growing-capture

The host modules of the import step are stand-ins, so that every allocation
that fails is one of the module's own or of the interpreter's import of it,
never one inside PySide6 or matplotlib. The host doubles are plain objects
whose methods hand out ready-made values: they allocate nothing themselves in
the steady state, so the allocations swept are the module's.
"""

from __future__ import annotations

import gc
import sys

from tests.module.child import (
    AllocationSweep, Axes, Figure, Line, Plot, import_with_zip, report, use_stand_in_hosts,
)

use_stand_in_hosts()

FILE_NAME = "src/gui/plot_language"
REFRESH = "src.gui.plot_language.refresh_cached_plot"
REFRESH_LINES = {10, *range(22, 41)}
# A run that ends normally this many times in a row, k after k, is past the
# last allocation of the call.
PAST_THE_END = 25


class HostError(Exception):
    pass


def make_axes(index, lines):
    """Axes number ``index`` of a scene, with ``lines`` lines, every other one
    visible."""
    return Axes(xlim=(float(index), float(index) + 1.5), ylim=(-float(index), 2.5),
                autox=index % 2 == 0, autoy=index % 2 == 1, lines=[Line(i % 2 == 0) for i in range(lines)])


class FailingPlot:
    """A plot that fails where the scenario says: reading its figure or
    repainting."""

    def __init__(self, fig, fail_fig=False, fail_draw=False):
        self._fig = fig
        self.fail_fig = fail_fig
        self.fail_draw = fail_draw
        self.reached_failure = False
        self.draws = 0

    @property
    def fig(self):
        if self.fail_fig:
            self.reached_failure = True
            raise HostError("no figure")
        return self._fig

    def draw_idle(self):
        if self.fail_draw:
            self.reached_failure = True
            raise HostError("no repaint")
        self.draws += 1


class Tab:
    def __init__(self, registry):
        self._trace_lines = registry
        self.toggles = None

    def _rebuild_trace_toggles(self, mapping):
        self.toggles = mapping


SHAPE = (3, 2, 0)  # lines per axes
# Beyond the in-place room of the snapshot and of the axes held for the
# restore's second pass (16, or 8 with their views): twenty axes, the first with a list of
# 70 lines, the second with a tuple of 120 (captured one value at a time,
# restored through a list), so that each way of growing it grows it.
LARGE_SHAPE = (70, 120) + (1,) * 18


class Scene:
    """A plot whose redraw swaps in a second, fresh set of axes of the same
    shape, and a tab whose registry names the lines of the second set."""

    def __init__(self, scenario):
        large = scenario.startswith("large")
        shape = LARGE_SHAPE if large else SHAPE
        self.before = [make_axes(i, n) for i, n in enumerate(shape)]
        self.after = [make_axes(10 + i, n) for i, n in enumerate(shape)]
        if large:
            for axes in (self.before[1], self.after[1]):
                axes.lines = tuple(axes.lines)
        self.fig = Figure(list(self.before))
        self.plot = FailingPlot(self.fig, fail_fig=scenario == "fail-first", fail_draw=scenario == "fail-last")
        self.labels = [f"trace {a}.{b}" for a, n in enumerate(shape) for b in range(n)]
        self.tab = Tab({label: line for label, line in
                        zip(self.labels, (line for axes in self.after for line in axes.lines))})
        self.expected = [(a.xlim, a.ylim, a.autox, a.autoy, [line.visible for line in a.lines])
                         for a in self.before]
        self.reset()

    def redraw(self):
        self.fig.axes = self.after

    def reset(self):
        self.fig.axes = self.before
        for index, axes in enumerate(self.after):
            axes.xlim, axes.ylim, axes.autox, axes.autoy = (0.0, 0.0), (0.0, 0.0), None, None
            for line in axes.lines:
                line.visible = None
        self.tab.toggles = None
        self.plot.reached_failure = False

    def objects(self):
        # A bound redraw is made anew for every call: a leaked one keeps the scene.
        objs = [self, self.tab, self.plot, self.fig, self.tab._trace_lines,
                *self.before, *self.after, *self.labels]
        for axes in self.before + self.after:
            objs += [axes.lines, axes.xlim, axes.ylim, *axes.lines]
        return objs

    def restored(self):
        """Whether the second set of axes shows the first set's state and the
        tab got the mapping of each label to its line's visibility."""
        state = [(a.xlim, a.ylim, a.autox, a.autoy, [line.visible for line in a.lines])
                 for a in self.after]
        same = all(s[0] is e[0] and s[1] is e[1] and s[2] is e[2] and s[3] is e[3] and s[4] == e[4]
                   for s, e in zip(state, self.expected))
        mapping = self.tab.toggles
        lines = [line for axes in self.after for line in axes.lines]
        toggles = (type(mapping) is dict and list(mapping) == self.labels
                   and all(mapping[k] is line.visible for k, line in zip(self.labels, lines)))
        return same and toggles


def chain(error):
    """The exception, its context and its cause, transitively."""
    seen, todo = [], [error]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        todo += [e.__context__, e.__cause__]
    return seen


def module_entries(error):
    """(function name, line) of the module's traceback entries, outermost first."""
    entries, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE_NAME:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def describe(error, problems, k, expected_entry):
    """Classifies an exception that left a faulty run; appends what is wrong."""
    kinds = [type(e).__name__ for e in chain(error)]
    if any(isinstance(e, SystemError) for e in chain(error)):
        problems.append(f"k={k}: SystemError in {kinds}: {error!r}")
    if isinstance(error, MemoryError):
        # At most the one entry of the failing step (none when making the
        # entry itself ran out of memory).
        entries = module_entries(error)
        if len(entries) > 1 or any(name != REFRESH or line not in REFRESH_LINES for name, line in entries):
            problems.append(f"k={k}: memory error with module entries {entries}")
        return "memory"
    if isinstance(error, HostError) and expected_entry is not None:
        entries = module_entries(error)
        if entries != [expected_entry]:
            problems.append(f"k={k}: host error with module entries {entries}, expected {[expected_entry]}")
        return "normal"
    problems.append(f"k={k}: unexpected {kinds}: {error!r}")
    return "other"


def sweep_call(scenario, start, in_a_row=0):
    if scenario.endswith("replaced-zip"):
        # Cached at load: the capture then hands lists to this zip.
        import builtins

        builtin_zip = builtins.zip
        import_with_zip(lambda *iterables: builtin_zip(*iterables))
    import src.gui.plot_language as module

    refresh = module.refresh_cached_plot
    scene = Scene(scenario)
    expected_entry = {"success": None, "large": None, "replaced-zip": None,
                      "large-replaced-zip": None,
                      "fail-first": 22, "fail-last": 40}[scenario]
    if expected_entry is not None:
        expected_entry = (REFRESH, expected_entry)
    fresh_line = expected_entry is not None
    if not fresh_line:
        # Warm up: lazily made objects of the interpreter and of the doubles.
        for _ in range(3):
            refresh(scene.tab, scene.plot, scene.redraw)
            scene.reset()
    problems, outcomes = [], {}
    next_start = None
    objects = scene.objects()
    # A host failure that the scenario expects ends a run normally.
    sweep = AllocationSweep(start, enough=PAST_THE_END, in_a_row=in_a_row,
                            ends_normally=(HostError,) if fresh_line else ())
    for k in sweep:
        scene.reset()
        gc.collect()
        before = [sys.getrefcount(o) for o in objects]
        outcome = None
        try:
            with sweep:
                result = refresh(scene.tab, scene.plot, scene.redraw)
        except BaseException as error:
            outcome = describe(error, problems, k, expected_entry)
            del error
        else:
            if fresh_line:
                problems.append(f"k={k}: returned {result!r} where the host failure should come out")
            elif result is not None or not scene.restored():
                problems.append(f"k={k}: returned {result!r}, restored {scene.restored()}")
            outcome = "normal"
            del result
        reached_failure = scene.plot.reached_failure
        scene.reset()
        gc.collect()
        after = [sys.getrefcount(o) for o in objects]
        if after != before:
            changed = [(i, b, a) for i, (b, a) in enumerate(zip(before, after)) if a != b]
            problems.append(f"k={k}: reference counts of host objects changed: {changed}")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if fresh_line and reached_failure and not sweep.done:
            # The traceback entry may have cached its code object: the next
            # run needs a process in which the line is fresh again.
            next_start = sweep.k
            break
    k, in_a_row, done = sweep.k, sweep.in_a_row, sweep.done
    leaking = None
    if hasattr(sys, "gettotalrefcount") and not fresh_line:
        # The debug interpreter counts every reference: three faulty runs
        # at k must leave as many as one does.
        def references(k, times):
            # Made before the count: only the runs are measured.
            same_k = AllocationSweep(k, step=0)
            gc.collect()
            total = sys.gettotalrefcount()
            for _ in range(times):
                try:
                    with same_k:
                        refresh(scene.tab, scene.plot, scene.redraw)
                except BaseException:  # noqa: BLE001, S110 - any ending counts here
                    pass
                scene.reset()
            gc.collect()
            return sys.gettotalrefcount() - total

        leaking = [n for n in range(start, k) if references(n, 3) != references(n, 1)]
    return {
        "scenario": scenario,
        "start": start,
        "runs": k - start,
        "last_failing": k - in_a_row - 1,
        "done": done,
        "next": next_start,
        "in_a_row": in_a_row,
        "outcomes": outcomes,
        "problems": problems,
        "leaking": leaking,
    }


INIT_LINES = {1, 4, 5, 7, 10}


class Sentinel:
    pass


def use_fallback_host():
    """The host module lacks PlotWidget; a module registered under its name
    joined with ".PlotWidget" stands in (the import then goes through the
    import system and the submodule lookup)."""
    host = sys.modules["src.gui.widgets.plot_canvas"]
    sys.modules["src.gui.widgets.plot_canvas.PlotWidget"] = host.PlotWidget
    del host.PlotWidget


def use_draining_host():
    """The host module hands out PlotWidget from a module __getattr__ that
    first empties the free lists of small dicts and their key tables: the
    function's annotations, made next, then come from the allocator."""
    host = sys.modules["src.gui.widgets.plot_canvas"]
    plot_widget = host.PlotWidget
    del host.PlotWidget
    # Room made up front: growing a list while an allocation fails trips an
    # assertion of the debug interpreter's own.
    kept = [None] * 200

    def __getattr__(name):
        if name != "PlotWidget":
            raise AttributeError(name)
        for j in range(100):
            kept[j + 100 * (kept[j] is not None)] = {"key": j}
        return plot_widget

    host.__getattr__ = __getattr__


def held_counts():
    """Reference counts of the objects that the module keeps in its state."""
    import builtins
    import collections.abc

    plot_widget = (sys.modules.get("src.gui.widgets.plot_canvas.PlotWidget")
                   or sys.modules["src.gui.widgets.plot_canvas"].PlotWidget)
    hosts = sys.modules["PySide6.QtWidgets"].QWidget, plot_widget
    gc.collect()
    return [sys.getrefcount(o) for o in (builtins, builtins.zip, collections.abc.Callable, *hosts)]


def attempt_import(k, host="registered", entry="none"):
    """``entry`` "none": the exec step registers the module itself;
    "other": sys.modules already holds another module under its name,
    which must stay there whatever fails."""
    import importlib.util
    import types
    import weakref

    if host == "fallback":
        use_fallback_host()
    elif host == "draining":
        use_draining_host()
    spec = importlib.util.find_spec("src.gui.plot_language")
    problems = []
    outcome = None
    namespace = None
    module = None
    failed = None
    kept = False
    # Empties the free lists of small dicts, their key tables and 17-tuples
    # (the code object's names), so that those come from the allocator.
    drained = [({"key": j}, tuple(range(j, j + 17))) for j in range(2100)]
    other = types.ModuleType("src.gui.plot_language") if entry == "other" else None
    if other is not None:
        sys.modules["src.gui.plot_language"] = other
    try:
        with AllocationSweep(k):
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
    except BaseException as error:
        kinds = [type(e).__name__ for e in chain(error)]
        if any(isinstance(e, SystemError) for e in chain(error)):
            problems.append(f"k={k}: SystemError in {kinds}: {error!r}")
        if isinstance(error, MemoryError):
            outcome = "memory"
            entries = module_entries(error)
            if entries and (len(entries) > 1 or entries[0][0] != "init src.gui.plot_language"
                            or entries[0][1] not in INIT_LINES):
                problems.append(f"k={k}: module entries {entries}")
        elif host != "registered" and type(error) is ImportError and str(error) == "cannot import name PlotWidget":
            # Exhaustion in the submodule lookup or in the host's __getattr__
            # leaves the step without a value: it fails with its own
            # ImportError, at line 7.
            outcome = "replaced"
            if module_entries(error) != [("init src.gui.plot_language", 7)]:
                problems.append(f"k={k}: module entries {module_entries(error)}")
        else:
            outcome = "other"
            problems.append(f"k={k}: unexpected {kinds}: {error!r}")
        del error
        # A failed exec leaves no entry of its own behind (a complete module,
        # whose exec step got to __test__, may stay when only the import
        # system failed after it).
        registered = sys.modules.get("src.gui.plot_language")
        if other is None and registered is not None and "__test__" not in vars(registered):
            problems.append(f"k={k}: the failed exec left its module in sys.modules")
        del registered
        if module is not None:
            failed = weakref.ref(module)
            # Marks the failed module's namespace: a retry must let it go.
            sentinel = Sentinel()
            vars(module)["_sentinel"] = sentinel
            namespace = weakref.ref(sentinel)
            del sentinel
        del module
    else:
        outcome = "normal"
        del module
    if other is not None:
        if sys.modules.get("src.gui.plot_language") is not other:
            problems.append(f"k={k}: the existing sys.modules entry was replaced")
        del sys.modules["src.gui.plot_language"], other
    # Whatever happened, the module now imports (again) and works.
    try:
        import src.gui.plot_language as loaded

        # When only the import system failed, after the exec step had
        # succeeded, the module held since then comes back, namespace and all.
        kept = failed is not None and failed() is loaded
        scene = Scene("success")
        if loaded.refresh_cached_plot(scene.tab, scene.plot, scene.redraw) is not None or not scene.restored():
            problems.append(f"k={k}: the module does not restore after the import")
        del loaded, scene
    except BaseException as error:
        problems.append(f"k={k}: import or call after the faulty import failed: {error!r}")
    gc.collect()
    if namespace is not None and namespace() is not None and not kept:
        problems.append(f"k={k}: the failed module's namespace is still alive after the retry")
    return {"k": k, "outcome": outcome, "problems": problems, "held": held_counts()}


def sweep_operations():
    """Each operation of the function object that allocates, from its first
    use in the process on: allocation k fails, for k = 0, 1... until ten runs
    in a row succeed. A run ends with the right value or a MemoryError."""
    import types

    import src.gui.plot_language as module

    f = module.refresh_cached_plot
    plot = types.SimpleNamespace(fig=types.SimpleNamespace(axes=[]), draw_idle=lambda: None)

    def keyword_call():
        # The call slot with keywords builds its own argument array and
        # names tuple.
        return type(f).__call__(f, tab=None, plot=plot, redraw=lambda: None)

    def emptied_annotations():
        return f.__annotations__

    operations = {
        "doc": (lambda: f.__doc__, lambda value: value is not None and value.startswith("Translate a plot")),
        "name": (lambda: f.__name__, lambda value: value == "refresh_cached_plot"),
        "annotations": (emptied_annotations, lambda value: value == {}),
        "repr": (lambda: repr(f), lambda value: value.startswith("<function refresh_cached_plot at 0x")),
        "keyword call": (keyword_call, lambda value: value is None),
    }
    # The last two are not first uses: warmed up, they allocate only what
    # they need each time.
    for _ in range(3):
        repr(f)
        keyword_call()
    del f.__annotations__
    problems, failed = [], {}
    for name, (operation, right) in operations.items():
        failed[name] = 0
        sweep = AllocationSweep(limit=500, enough=10)
        for k in sweep:
            # Empties the free lists of small dicts and of 3-tuples, so that
            # a new one comes from the allocator.
            drained = [({}, (j, k, None)) for j in range(2100)]
            try:
                with sweep:
                    value = operation()
            except MemoryError:
                failed[name] += 1
                continue
            except BaseException as error:
                problems.append(f"{name} k={k}: {error!r}")
                break
            finally:
                del drained
            if not right(value):
                problems.append(f"{name} k={k}: {value!r}")
                break
        else:
            if not sweep.done:
                problems.append(f"{name}: never succeeded ten times in a row")
    return {"problems": problems, "failed": failed}


class GrowingAxes(Axes):
    """An axes whose get_xlim() finds the call's own list of axes through the
    collector and adds more axes to it, so that the capture outgrows the room
    it reserved."""

    def __init__(self, host_list, extra):
        super().__init__(lines=[Line()])
        self.host_list = host_list
        self.extra = extra

    def get_xlim(self):
        for found in gc.get_referrers(self):
            if type(found) is list and found is not self.host_list and len(found) == 2:
                found.extend(self.extra)
        return self.xlim


def counts(objects):
    # One function for both measurements: the interpreter may borrow the
    # loop variable's reference in one place and not in another.
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def sweep_growing_capture():
    """A call on a figure whose private axes list grows during the capture,
    with allocation k failing, k after k: each run ends normally (the axes
    count changed, so nothing is restored) or with a MemoryError."""
    import src.gui.plot_language as module

    refresh = module.refresh_cached_plot
    host_list = []
    host_list += [GrowingAxes(host_list, [make_axes(i, 1) for i in range(2, 22)]), make_axes(1, 1)]
    plot = Plot(Figure(host_list))
    tab = object()

    def redraw():
        pass

    objects = [plot, plot.fig, host_list, *host_list, *host_list[0].extra]
    for _ in range(3):  # lazily made objects of the interpreter
        refresh(tab, plot, redraw)
    problems, outcomes = [], {}
    sweep = AllocationSweep(limit=5000, enough=PAST_THE_END)
    for k in sweep:
        before = counts(objects)
        try:
            with sweep:
                result = refresh(tab, plot, redraw)
        except MemoryError:
            outcome = "memory"
        except BaseException as error:
            outcome = "other"
            problems.append(f"k={k}: {error!r}")
            del error
        else:
            outcome = "normal"
            if result is not None or plot.draws == 0:
                problems.append(f"k={k}: returned {result!r} without a repaint")
        after = counts(objects)
        if after != before:
            changed = [(i, b, a) for i, (b, a) in enumerate(zip(before, after)) if a != b]
            problems.append(f"k={k}: reference counts of host objects changed: {changed}")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return {"problems": problems, "outcomes": outcomes, "done": sweep.done}


def main():
    mode = sys.argv[1]
    if mode == "operations":
        facts = sweep_operations()
    elif mode == "growing-capture":
        facts = sweep_growing_capture()
    elif mode == "call":
        facts = sweep_call(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "import":
        facts = attempt_import(int(sys.argv[2]), *sys.argv[3:])
    else:
        raise SystemExit(f"unknown mode {mode}")
    report(**facts)


if __name__ == "__main__":
    main()
