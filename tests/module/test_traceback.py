"""Traceback entries that the module adds to the exceptions leaving it.

Every failure carries exactly one entry of the module's own: file
"src/gui/plot_language", the failing function's name and the line of the
failing statement, standing between the caller's entry and the entries of
any host code that raised. Import failures and the cache of the entries'
code objects are checked in fresh interpreters, since the module imports once
per process and the cache is never emptied.

Some children import this file for its helpers (``CHILD_SETUP``), so nothing
here imports the module at load.
"""

from __future__ import annotations

import traceback

import pytest

from child import probe
from contract import LINES, line_of, operation
from doubles import HostError, Registry, Scene

FILE = "src/gui/plot_language"
CALL = "src.gui.plot_language.refresh_cached_plot"
INIT = "init src.gui.plot_language"
MODULE = "src.gui.plot_language"


# --- reading tracebacks ---------------------------------------------------------


def throw(error):
    """Raise ``error`` from host code: its frame is the innermost entry."""
    raise error


def fail_call(function, *args, **kwargs):
    """Call ``function``, expect it to fail and return the exception.

    This frame is the caller's entry of the exception's traceback."""
    try:
        function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the failure is the result
        return error
    raise AssertionError(f"{function!r} did not fail")


def entries(error):
    """The traceback objects of ``error``, outermost first."""
    out = []
    tb = error.__traceback__
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def is_ours(tb):
    return tb.tb_frame.f_code.co_filename == FILE


def describe(error):
    return [(tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name, tb.tb_lineno)
            for tb in entries(error)]


def module_entry(error, function, line, namespace=None):
    """Check that ``error`` carries exactly one entry of the module, naming
    ``function`` at ``line`` (as the traceback object, the frame and the
    traceback module report it), with ``namespace`` as the frame's globals
    when given. Returns the entry's index and all entries."""
    tbs = entries(error)
    ours = [i for i, tb in enumerate(tbs) if is_ours(tb)]
    assert len(ours) == 1, describe(error)
    tb = tbs[ours[0]]
    frame = tb.tb_frame
    assert (frame.f_code.co_name, frame.f_code.co_firstlineno) == (function, line)
    assert (tb.tb_lineno, frame.f_lineno) == (line, line)
    summary = traceback.extract_tb(tb, limit=1)[0]
    assert (summary.filename, summary.lineno, summary.name) == (FILE, line, function)
    assert f'  File "{FILE}", line {line}, in {function}\n' in traceback.format_exception(error)
    if namespace is not None:
        assert frame.f_globals is namespace
    else:
        assert frame.f_globals["__name__"] == MODULE
    return ours[0], tbs


def check_placement(error, index, tbs, caller, raised_in, *, between=()):
    """The module's entry at ``index`` follows the caller's entry (with only
    entries from files in ``between`` in the way) and precedes the entries of
    the host code that raised: the innermost one runs ``raised_in``, a code
    object, or there is none when ``raised_in`` is None (the module or the
    interpreter raised)."""
    assert tbs[0].tb_frame.f_code is caller, describe(error)
    assert all(tb.tb_frame.f_code.co_filename in between for tb in tbs[1:index]), describe(error)
    inner = tbs[index + 1:]
    if raised_in is None:
        assert inner == [], describe(error)
    else:
        assert inner and inner[-1].tb_frame.f_code is raised_in, describe(error)


def check_failure(error, expected, line, namespace, raised_in, caller=fail_call.__code__):
    """The whole check for one failed call: the exception (``expected`` is
    the very object, or a type for an exception the interpreter or the module
    made), its one entry and the entry's place."""
    if isinstance(expected, BaseException):
        # The host's own exception, not wrapped and not chained to another.
        assert error is expected
        assert (error.__context__, error.__cause__) == (None, None)
    else:
        assert type(error) is expected, (error, describe(error))
    index, tbs = module_entry(error, CALL, line, namespace)
    check_placement(error, index, tbs, caller, raised_in)


# --- failing refreshes ------------------------------------------------------------


class Exploding:
    """``lines`` with a length whose iteration raises ``error``."""

    def __init__(self, items, error):
        self.items = list(items)
        self.error = error

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        throw(self.error)


def exploding_generator(items, error):
    yield from items[:1]
    throw(error)


def host(key, nth=1, **options):
    """The ``nth`` operation ``key`` on a Scene raises a HostError."""
    def arrange():
        scene = Scene(**options)
        error = HostError(key)
        scene.rec.on(key, lambda: throw(error), nth)
        return scene.args, error, throw.__code__
    return arrange


def shaped(change=None, expected=None, raised_in=None, **options):
    """A Scene changed by ``change(scene)``, which may return replacement
    arguments; fails with an exception of type ``expected``."""
    def arrange():
        scene = Scene(**options)
        args = change(scene) if change else None
        return args or scene.args, expected, raised_in
    return arrange


def iteration_fails(axes_name):
    """``lines`` of ``axes_name`` iterates by raising a HostError."""
    def arrange():
        scene = Scene()
        error = HostError(f"{axes_name}.lines iteration")
        axes = {str(a): a for a in scene.old + scene.new}[axes_name]
        axes.t_lines_kind = lambda items: Exploding(items, error)
        return scene.args, error, throw.__code__
    return arrange


def generator_fails():
    scene = Scene()
    error = HostError("lines generator")
    scene.old[0].t_lines_kind = lambda items: exploding_generator(items, error)
    return scene.args, error, throw.__code__


def three_item_pairs(rec, pairs):
    return Registry(rec, [(label, line, None) for label, line in pairs])


def case(name, arrange, at, nth=1):
    """A REFRESH_FAILURES row: the line is the contract's for the ``nth``
    operation with the recorder's key ``at``."""
    line = line_of(at, nth)
    return pytest.param(line, arrange, id=f"{line}-{name}")


def unusable(at, nth=1):
    """The exception the module raises where the answer to ``at`` cannot be used."""
    return operation(at, nth).unusable


# One case per failing operation: (line, arrange). ``arrange()`` gives the
# arguments, the expected exception (object or type) and the code of the host
# function that raised it, if any.
REFRESH_FAILURES = [
    case("plot-fig", host("plot.fig"), "plot.fig"),
    case("figure-axes", host("fig.axes"), "fig.axes"),
    case("no-fig", shaped(lambda s: (s.tab, object(), s.redraw), AttributeError), "plot.fig"),
    case("axes-not-iterable", shaped(None, unusable("fig.axes"), axes_kind="none"), "fig.axes"),
    case("get-xlim", host("A0.get_xlim()"), "A0.get_xlim()"),
    case("get-ylim", host("A1.get_ylim()"), "A1.get_ylim()"),
    case("get-autoscalex", host("A0.get_autoscalex_on()"), "A0.get_autoscalex_on()"),
    case("getter-lookup", host("A1.get_xlim"), "A1.get_xlim"),
    case("get-autoscaley", host("A0.get_autoscaley_on()"), "A0.get_autoscaley_on()"),
    case("getter-lookup", host("A1.get_autoscaley_on"), "A1.get_autoscaley_on"),
    case("lines", host("A1.lines"), "A1.lines"),
    case("get-visible", host("A0-1.get_visible()"), "A0-1.get_visible()"),
    case("lines-iteration", generator_fails, "A0.lines"),
    case("redraw", host("redraw()"), "redraw()"),
    case("not-callable", shaped(lambda s: (s.tab, s.plot, object()), TypeError), "redraw()"),
    case("plot-fig", host("plot.fig", 2), "plot.fig", 2),
    case("figure-axes", host("fig.axes", 2), "fig.axes", 2),
    case("lines", host("B1.lines"), "B1.lines"),
    case("lines-without-length", shaped(None, unusable("B0.lines"), lines_kind="nolen"), "B0.lines"),
    case("lines-again", host("B0.lines", 2), "B0.lines", 2),
    case("lines-iteration", iteration_fails("B0"), "B0.lines", 2),
    case("set-visible", host("B0-1.set_visible()"), "B0-1.set_visible()"),
    case("set-xlim", host("B0.set_xlim()"), "B0.set_xlim()"),
    case("set-ylim", host("B1.set_ylim()"), "B1.set_ylim()"),
    case("setter-lookup", host("B0.set_ylim"), "B0.set_ylim"),
    case("set-autoscalex", host("B0.set_autoscalex_on()"), "B0.set_autoscalex_on()"),
    case("set-autoscaley", host("B1.set_autoscaley_on()"), "B1.set_autoscaley_on()"),
    case("hook-test", host("tab._rebuild_trace_toggles"), "tab._rebuild_trace_toggles"),
    case("hook-call", host("tab._rebuild_trace_toggles()"), "tab._rebuild_trace_toggles()"),
    case("hook-lookup", host("tab._rebuild_trace_toggles", 2), "tab._rebuild_trace_toggles", 2),
    case("trace-lines", host("tab._trace_lines"), "tab._trace_lines"),
    case("get-visible", host("B0-0.get_visible()"), "B0-0.get_visible()"),
    # The registry's items() is called as the walk starts.
    case("items", host("registry.items()", registry=Registry), "tab._trace_lines"),
    case("registry-none", shaped(None, unusable("tab._trace_lines"), registry=lambda rec, pairs: None),
         "tab._trace_lines"),
    case("pair-too-long", shaped(None, ValueError, registry=three_item_pairs), "tab._trace_lines"),
    case("draw-idle", host("plot.draw_idle()"), "plot.draw_idle()"),
    case("draw-idle-lookup", host("plot.draw_idle"), "plot.draw_idle"),
]

#: One failing operation for each line that a call can report in this process
#: (29 needs a replaced zip, see the zip children below).
ONE_PER_LINE = {}
for _case in REFRESH_FAILURES:
    ONE_PER_LINE.setdefault(_case.values[0], _case.values[1])


@pytest.mark.parametrize(("line", "arrange"), REFRESH_FAILURES)
def test_failing_refresh_carries_one_entry_at_the_failing_line(module, line, arrange):
    args, expected, raised_in = arrange()
    error = fail_call(module.refresh_cached_plot, *args)
    check_failure(error, expected, line, vars(module), raised_in)


@pytest.mark.parametrize(("line", "arrange"), REFRESH_FAILURES)
def test_oracle_reports_each_failing_line(line, arrange):
    import oracle  # not at load: children import this file

    args, expected, _ = arrange()
    outcome = oracle.run(*args)
    oracle.drop_traceback(outcome.error)
    assert outcome.error is not None, "tests/module/oracle.py: the call succeeded"
    assert isinstance(outcome.error, expected if isinstance(expected, type) else type(expected))
    assert outcome.line == line, f"tests/module/oracle.py reports line {outcome.line}"


@pytest.mark.parametrize(
    "route", ["positional", "keywords", "mixed", "call-slot", "call-slot-keywords"])
def test_failing_refresh_carries_one_entry_whatever_the_arguments_route(module, route):
    # The binding adds no entry of its own once the refresh has run.
    (tab, plot, redraw), expected, raised_in = host("plot.draw_idle()")()
    function = module.refresh_cached_plot
    target, args, kwargs = {
        "positional": (function, (tab, plot, redraw), {}),
        "keywords": (function, (), {"redraw": redraw, "tab": tab, "plot": plot}),
        "mixed": (function, (tab,), {"redraw": redraw, "plot": plot}),
        "call-slot": (function.__call__, (tab, plot, redraw), {}),
        "call-slot-keywords": (function.__call__, (tab,), {"plot": plot, "redraw": redraw}),
    }[route]
    error = fail_call(target, *args, **kwargs)
    check_failure(error, expected, LINES["repaint"], vars(module), raised_in)


def test_nested_refresh_failures_each_carry_their_own_entry(module):
    # A redraw that calls the refresh again, which fails: the inner call's
    # entry stands inside the redraw's frames, the outer one before them.
    scene = Scene()
    inner_args = (scene.tab, object(), scene.redraw)
    scene.rec.on("redraw()", lambda: module.refresh_cached_plot(*inner_args))
    error = fail_call(module.refresh_cached_plot, *scene.args)
    assert type(error) is AttributeError
    tbs = entries(error)
    ours = [i for i, tb in enumerate(tbs) if is_ours(tb)]
    assert [tbs[i].tb_lineno for i in ours] == [LINES["redraw"], LINES["capture_axes"]], describe(error)
    assert ours[0] == 1 and tbs[0].tb_frame.f_code is fail_call.__code__
    assert ours[1] - ours[0] > 1, "host frames of the redraw belong between the two entries"
    assert all(not is_ours(tb) for tb in tbs[ours[0] + 1:ours[1]])
    assert ours[1] == len(tbs) - 1


# --- failing argument binding -------------------------------------------------------


class RaisingName(str):
    """A keyword name whose equality test with a parameter name raises."""

    error = HostError("keyword comparison")

    def __eq__(self, other):
        if other in ("tab", "plot", "redraw"):
            throw(self.error)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


BINDING_FAILURES = [
    pytest.param((), {}, id="no-arguments"),
    pytest.param((1, 2), {}, id="two-positional"),
    pytest.param((1, 2, 3, 4), {}, id="four-positional"),
    pytest.param((1, 2, 3, 4), {"redraw": 5}, id="four-positional-and-keyword"),
    pytest.param((1, 2, 3), {"tab": 4}, id="multiple-values"),
    pytest.param((1, 2), {"colour": 3}, id="unexpected-keyword"),
    pytest.param((), {"tab": 1, "plot": 2}, id="missing-parameter"),
]


@pytest.mark.parametrize(("args", "kwargs"), BINDING_FAILURES)
@pytest.mark.parametrize("route", ["fast", "call-slot"])
def test_failing_binding_carries_one_entry_at_line_10(module, args, kwargs, route):
    function = module.refresh_cached_plot
    target = function if route == "fast" else function.__call__
    error = fail_call(target, *args, **kwargs)
    check_failure(error, TypeError, 10, vars(module), None)


def test_binding_failure_raised_by_a_keyword_name_stands_before_its_host_entry(module):
    error = fail_call(module.refresh_cached_plot, 1, 2, **{RaisingName("redraw"): 3})
    check_failure(error, RaisingName.error, 10, vars(module), throw.__code__)


def test_non_string_keyword_name_from_native_code_carries_one_entry(module):
    _testcapi = pytest.importorskip("_testcapi")
    error = fail_call(_testcapi.pyobject_vectorcall, module.refresh_cached_plot, (1, 2, 3), (5,))
    check_failure(error, TypeError, 10, vars(module), None)


# --- the cache of code objects ------------------------------------------------------


@pytest.mark.parametrize("line", [10, 22, 39, 40])
def test_repeated_failures_at_one_line_share_one_code_object(module, line):
    def failure():
        if line == 10:
            return fail_call(module.refresh_cached_plot, 1)
        args, _, _ = ONE_PER_LINE[line]()
        return fail_call(module.refresh_cached_plot, *args)

    first, second = failure(), failure()
    codes = [module_entry(e, CALL, line, vars(module)) for e in (first, second)]
    frames = [tbs[i].tb_frame for i, tbs in codes]
    assert frames[0] is not frames[1]
    assert frames[0].f_code is frames[1].f_code


# --- children ------------------------------------------------------------------------

#: Stand-ins for the host modules, registered before the import, so that a
#: child needs neither Qt nor matplotlib (and runs no thread before a fork).
STAND_INS = """
from tests.module.child import use_stand_in_hosts
use_stand_in_hosts()
"""

#: Makes this file's helpers and the doubles importable in a child.
CHILD_SETUP = """
import sys
sys.path.insert(0, "tests/module")
import test_traceback as t
"""


def run_child(code, *, stubs=True, timeout=300):
    """Run ``code`` in a fresh interpreter; returns what it reported last."""
    return probe(code, prelude=(STAND_INS if stubs else "") + CHILD_SETUP, timeout=timeout)


def test_code_objects_are_found_again_after_insertions_in_any_order():
    # A fresh cache filled in a scrambled order of lines (39, 22 and 30
    # first): every later failure at a line reuses the code object made for
    # that line, and that object carries the line.
    facts = run_child("""
        import json
        import src.gui.plot_language as m
        order = [39, 22, 30, 10, 40, 23, 36, 25, 33, 37, 24, 31, 27, 38, 26, 32, 34, 35]

        def failure(line):
            if line == 10:
                return t.fail_call(m.refresh_cached_plot)
            args, _, _ = t.ONE_PER_LINE[line]()
            return t.fail_call(m.refresh_cached_plot, *args)

        def code_of(error, line):
            index, tbs = t.module_entry(error, t.CALL, line, vars(m))
            return tbs[index].tb_frame.f_code

        first = {line: code_of(failure(line), line) for line in order}
        reused = {line: code_of(failure(line), line) is first[line] for line in reversed(order)}
        print(json.dumps({"distinct": len({id(c) for c in first.values()}),
                          "firstlines": [first[line].co_firstlineno for line in order] == order,
                          "not_reused": [line for line, same in reused.items() if not same]}))
    """)
    assert facts == {"distinct": 18, "firstlines": True, "not_reused": []}


# --- line 29: a replaced zip, cached at load -------------------------------------------

def zip_two(new_axes, visibility, limits):
    # Items of two values where three are unpacked.
    return iter(list(zip(new_axes, visibility)))


def zip_four(new_axes, visibility, limits):
    return iter([(a, v, l, None) for a, v, l in zip(new_axes, visibility, limits)])


def zip_not_iterable(*iterables):
    return 42


def zip_one_value(*iterables):
    return iter([items[:1] for items in zip(*iterables)])


def zip_visibility_without_length(new_axes, visibility, limits):
    return iter([(a, iter(v), l) for a, v, l in zip(new_axes, visibility, limits)])


def zip_short_view(new_axes, visibility, limits):
    return iter([(a, v, l[:2]) for a, v, l in zip(new_axes, visibility, limits)])


ZIP_CALL_ERROR = HostError("zip called")
ZIP_NEXT_ERROR = HostError("zip iterated")
INNER_ZIP_ERROR = HostError("inner zip called")


def zip_raises(*iterables):
    throw(ZIP_CALL_ERROR)


def zip_iteration_raises(*iterables):
    yield from ()
    throw(ZIP_NEXT_ERROR)


def inner_zip_raises(*iterables):
    throw(INNER_ZIP_ERROR)


# (outer zip, inner zip, line, expected, raised in); None keeps the builtin. The
# outer zip pairs the axes with their views, the inner one the lines with their
# visibility values.
ZIPPED, PAIRED = LINES["restore_zip"], LINES["restore_lines"]
ZIP_FAILURES = {
    "two-values": (zip_two, None, ZIPPED, (ValueError, "need more than 2 values to unpack"), None),
    "four-values": (zip_four, None, ZIPPED, (ValueError, "too many values to unpack (expected 3)"), None),
    "call-raises": (zip_raises, None, ZIPPED, ZIP_CALL_ERROR, throw.__code__),
    "iteration-raises": (zip_iteration_raises, None, ZIPPED, ZIP_NEXT_ERROR, throw.__code__),
    "inner-call-raises": (None, inner_zip_raises, PAIRED, INNER_ZIP_ERROR, throw.__code__),
    "not-iterable": (zip_not_iterable, None, ZIPPED, (TypeError, "'int' object is not iterable"), None),
    "inner-not-iterable": (None, zip_not_iterable, PAIRED, (TypeError, "'int' object is not iterable"),
                           None),
    "inner-one-value": (None, zip_one_value, PAIRED, (ValueError, "need more than 1 value to unpack"),
                        None),
    # The visibility values must have a length (line 30), the view four items
    # (the third one is set at line 35).
    "visibility-without-length": (zip_visibility_without_length, None, LINES["line_count"],
                                  (TypeError, "object of type 'list_iterator' has no len()"), None),
    "short-view": (zip_short_view, None, LINES["set_autoscalex"], (IndexError, "tuple index out of range"),
                   None),
}


def check_zip_failure(module, use, case):
    """Run one ZIP_FAILURES case; ``use(outer, inner)`` sets what the
    module's cached zip does for its three- and two-argument calls."""
    outer, inner, line, expected, raised_in = ZIP_FAILURES[case]
    use(outer, inner)
    scene = Scene()
    try:
        error = fail_call(module.refresh_cached_plot, *scene.args)
    finally:
        use(None, None)
    if isinstance(expected, tuple):
        assert str(error) == expected[1]
        expected = expected[0]
    check_failure(error, expected, line, vars(module), raised_in)


def test_failures_of_the_cached_zip_carry_one_entry():
    facts = run_child("""
import builtins, json
builtins_zip = builtins.zip
chosen = {3: None, 2: None}

def replacement(*iterables):
    behaviour = chosen.get(len(iterables))
    return (behaviour or builtins_zip)(*iterables)

def use(outer, inner):
    chosen[3], chosen[2] = outer, inner

from tests.module.child import import_with_zip
m = import_with_zip(replacement)
from doubles import Scene
scene = Scene()
assert m.refresh_cached_plot(*scene.args) is None  # the replacement itself works
checked = []
for case in t.ZIP_FAILURES:
    t.check_zip_failure(m, use, case)
    checked.append(case)
print(json.dumps(checked))
""")
    assert facts == list(ZIP_FAILURES)


# --- import failures -----------------------------------------------------------------

#: A meta path finder refusing BLOCKED and its submodules.
BLOCKER = """
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == BLOCKED or name.startswith(BLOCKED + "."):
            raise ModuleNotFoundError("blocked " + name, name=name)
        return None
sys.meta_path.insert(0, Blocker())
raised_in = Blocker.find_spec.__code__
"""

IMPORT_FAILURES = [
    pytest.param("BLOCKED = 'PySide6'\n" + BLOCKER, LINES["import_qwidget"], "ModuleNotFoundError",
                 "blocked PySide6", (False, False), id="without-pyside6"),
    pytest.param("BLOCKED = 'src.gui.widgets.plot_canvas'\n" + BLOCKER, LINES["import_plot_widget"],
                 "ModuleNotFoundError", "blocked src.gui.widgets.plot_canvas", (True, False),
                 id="without-host-module"),
    pytest.param("import types\n"
                 "sys.modules['src.gui.widgets.plot_canvas'] = "
                 "types.ModuleType('src.gui.widgets.plot_canvas')\n"
                 "raised_in = None\n",
                 LINES["import_plot_widget"], "ImportError", "cannot import name PlotWidget", (True, True),
                 id="host-module-lacks-plot-widget"),
    pytest.param("import collections.abc\ndel collections.abc.Callable\nraised_in = None\n",
                 LINES["import_callable"], "ImportError", "cannot import name Callable", (False, False),
                 id="collections-abc-lacks-callable"),
    # The registry lookup of collections.abc meets an equal-hashed key whose
    # comparison fails.
    pytest.param("class Key(str):\n"
                 "    def __eq__(self, other):\n"
                 "        raise LookupError('registry key compared')\n"
                 "    __hash__ = str.__hash__\n"
                 "import collections.abc\n"
                 "broken_key = Key('collections.abc')\n"
                 "sys.modules[broken_key] = sys.modules.pop('collections.abc')\n"
                 "raised_in = Key.__eq__.__code__\n",
                 LINES["import_callable"], "LookupError", "registry key compared", (False, False),
                 id="registry-lookup-fails"),
    pytest.param("import builtins\nsaved_zip = builtins.zip\ndel builtins.zip\nraised_in = None\n",
                 LINES["body"], "NameError", "name 'zip' is not defined", (False, False),
                 id="without-builtin-zip"),
    # Reading builtins.zip runs the builtins module's __getattr__, which fails.
    pytest.param("import builtins\nsaved_zip = builtins.zip\ndel builtins.zip\n"
                 "def __getattr__(name):\n"
                 "    raise LookupError('builtins asked for ' + name)\n"
                 "builtins.__getattr__ = __getattr__\n"
                 "raised_in = __getattr__.__code__\n",
                 LINES["body"], "LookupError", "builtins asked for zip", (False, False),
                 id="builtin-zip-lookup-fails"),
]

# The child: an import statement, then a second attempt through the module's
# spec (so that the module object, and with it the entry's globals, is known).
IMPORT_ATTEMPTS = """
import importlib.util, json

def import_statement():
    try:
        import src.gui.plot_language
    except Exception as error:  # noqa: BLE001
        return error
    raise AssertionError("the import succeeded")

first = import_statement()
spec = importlib.util.find_spec("src.gui.plot_language")
module = importlib.util.module_from_spec(spec)
second = t.fail_call(spec.loader.exec_module, module)
if "saved_zip" in globals():
    builtins.zip = saved_zip
# Put right before the checks, whose traceback module may import (lazily, on
# 3.15) what imports collections.abc.
if "broken_key" in globals():
    sys.modules["collections.abc"] = sys.modules.pop(broken_key)

index, tbs = t.module_entry(first, t.INIT, LINE)
# Between the statement's frame and the entry only the import system's own
# frames, if it keeps any.
t.check_placement(first, index, tbs, import_statement.__code__, raised_in,
                  between=("<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>"))
first_code = tbs[index].tb_frame.f_code
assert type(second) is type(first)
index, tbs = t.module_entry(second, t.INIT, LINE, vars(module))
print(json.dumps({
    "type": type(first).__name__,
    "message": str(first),
    "qt_imported": "PySide6.QtWidgets" in sys.modules,
    "host_imported": "src.gui.widgets.plot_canvas" in sys.modules,
    "same_code": tbs[index].tb_frame.f_code is first_code,
}))
"""


@pytest.mark.parametrize(("setup", "line", "exception", "message", "imported"), IMPORT_FAILURES)
def test_failing_import_carries_one_init_entry(setup, line, exception, message, imported):
    facts = run_child(setup + f"LINE = {line}\n" + IMPORT_ATTEMPTS, stubs=False)
    assert (facts.pop("type"), facts.pop("message")) == (exception, message)
    assert facts == {"qt_imported": imported[0], "host_imported": imported[1], "same_code": True}


# --- memory exhaustion ------------------------------------------------------------------

#: Runs ``attempt(n)`` in a forked child for n = 0, 1, 2...: each child starts
#: from the parent's state (an empty cache), makes allocation n + 1 fail, and
#: reports a JSON outcome; the sweep ends after 100 attempts in a row that
#: failed no allocation on the way. Prints the outcomes and any crashes.
FORKED_SWEEP = """
import _testcapi, json, os, sys, traceback

def leave(status):
    # A coverage build writes its counters at exit, which os._exit skips.
    if os.environ.get("PLOT_LANGUAGE_COVERAGE"):
        import ctypes
        ctypes.CDLL(None).exit(status)
    os._exit(status)

def sweep(attempt, limit=20000):
    outcomes, crashes, quiet = [], [], 0
    for n in range(limit):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                outcome = attempt(n)
                status = 0
            except BaseException:
                outcome = {"n": n, "assertion": traceback.format_exc()}
                status = 1
            os.write(write, json.dumps(outcome).encode())
            leave(status)
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            crashes.append({"n": n, "status": status, "report": data.decode(errors="replace")})
            quiet = 0
            continue
        outcome = json.loads(data)
        outcomes.append(outcome)
        quiet = quiet + 1 if outcome["kind"] == "untouched" else 0
        if quiet == 100:
            break
    print(json.dumps({"outcomes": outcomes, "crashes": crashes}))

def starved(n, function, *args):
    # This frame's object exists before arming (the interpreter would make
    # it while the failure unwinds, dropping the failure if that fails), and
    # the call comes straight after, so that allocation n + 1 is one of the
    # call's own.
    sys._getframe()
    _testcapi.set_nomemory(n, n + 1)
    try:
        function(*args)
    except BaseException as error:
        return error
    finally:
        _testcapi.remove_mem_hooks()
    return None
"""


def sweep_kinds(facts):
    assert facts["crashes"] == [], facts["crashes"][:3]
    return [o["kind"] for o in facts["outcomes"]]


CALL_SWEEP = FORKED_SWEEP + """
import src.gui.plot_language as m
from doubles import HostError

class Plot:
    def __init__(self, error):
        self.fig = type("Figure", (), {"axes": ()})()
        self.error = error
    def draw_idle(self):
        t.throw(self.error)

def make():
    # Arguments, expected exception (object or type) and line of the failure.
    if CASE == "no-fig":
        return (None, object(), lambda: None), AttributeError, 22
    error = HostError("draw_idle")
    return (None, Plot(error), lambda: None), error, 40

def attempt(n):
    function = m.refresh_cached_plot
    args, expected, line = make()
    error = starved(n, function, *args)
    assert error is not None
    planned = error is expected if isinstance(expected, BaseException) else type(error) is expected
    ours = [tb for tb in t.entries(error) if t.is_ours(tb)]
    if ours:
        # The failure as planned, or a memory error met on the way: one
        # entry either way, at the line where it arose.
        assert len(ours) == 1, t.describe(error)
        assert planned or type(error) is MemoryError, repr(error)
        reported = ours[0].tb_lineno
        t.module_entry(error, t.CALL, reported, vars(m))
        kind = "untouched" if planned and reported == line else "memory-error-with-entry"
    elif error.__context__ is None:
        # The entry's code object could not be made: its memory error takes
        # the place of the failure, with the caller's entry alone.
        assert type(error) is MemoryError, (repr(error), t.describe(error))
        assert [tb.tb_frame.f_code for tb in t.entries(error)] == [starved.__code__]
        kind = "memory-error-without-entry"
    else:
        # A frame or traceback object could not be made while the failure
        # was set, so the memory error is chained to it.
        assert type(error) is MemoryError, (repr(error), t.describe(error))
        context = error.__context__
        assert context is expected or type(context) in (expected, MemoryError), repr(context)
        kind = "memory-error-chained"
    # The module goes on reporting failures with their entries; one made
    # as planned was cached (the cache's array exists: inserting takes no
    # memory), so the next failure there reuses its code object.
    args, expected, line = make()
    again = t.fail_call(function, *args)
    i, entries = t.module_entry(again, t.CALL, line, vars(m))
    if kind == "untouched":
        assert entries[i].tb_frame.f_code is ours[0].tb_frame.f_code
    return {"n": n, "kind": kind}

t.fail_call(m.refresh_cached_plot)  # a binding failure makes the cache's array
sweep(attempt)
"""


@pytest.mark.parametrize("case", ["no-fig", "host-error"])
def test_memory_exhaustion_while_making_an_entry_reports_a_memory_error(case):
    facts = run_child(f"CASE = {case!r}\n" + CALL_SWEEP)
    kinds = sweep_kinds(facts)
    assert "memory-error-without-entry" in kinds
    assert kinds[-1] == "untouched"


INIT_SWEEP = FORKED_SWEEP + """
import _imp, gc, importlib.util, weakref
spec = importlib.util.find_spec("src.gui.plot_language")

def attempt(n):
    module = importlib.util.module_from_spec(spec)
    error = starved(n, _imp.exec_dynamic, module)
    if error is None:
        assert callable(module.refresh_cached_plot)
        return {"n": n, "kind": "untouched"}
    assert type(error) is MemoryError, (repr(error), t.describe(error))
    ours = [tb for tb in t.entries(error) if t.is_ours(tb)]
    if not ours:
        return {"n": n, "kind": "no-entry"}
    line = ours[0].tb_lineno
    assert line in (1, 4, 5, 7, 10), t.describe(error)
    index, tbs = t.module_entry(error, t.INIT, line, vars(module))
    if line != 10:
        return {"n": n, "kind": "entry", "line": line}
    # Line 10 now carries the init entry's code object; a failed binding at
    # the same line gets an entry of its own name, and the next binding
    # failure reuses that one.
    init_code = tbs[index].tb_frame.f_code
    retried = importlib.util.module_from_spec(spec)
    _imp.exec_dynamic(retried)
    codes = []
    for _ in range(2):
        failed = t.fail_call(retried.refresh_cached_plot)
        i, entries = t.module_entry(failed, t.CALL, 10, vars(retried))
        codes.append(entries[i].tb_frame.f_code)
    assert codes[0] is not init_code and codes[1] is codes[0]
    assert tbs[index].tb_frame.f_code.co_name == t.INIT
    # The cache gave up the init entry's code object when it took the new
    # one's: once its traceback is gone, nothing holds it.
    init_ref = weakref.ref(init_code)
    del init_code, tbs, ours, error
    gc.collect()
    assert init_ref() is None
    return {"n": n, "kind": "line-10"}

sweep(attempt)
"""


def test_line_10_keeps_each_function_name_under_memory_exhaustion_at_import():
    facts = run_child(INIT_SWEEP)
    kinds = sweep_kinds(facts)
    assert "line-10" in kinds
    assert "no-entry" in kinds  # steps before the names exist report no entry
    assert kinds[-1] == "untouched"
