"""The one-interpreter rule: imports in other interpreters of the process are
refused, and the main interpreter's module keeps working through every refusal.

Each scenario runs in a fresh process. Code run in a subinterpreter reports
back through a pipe that both interpreters share (the file descriptor is
process-wide).
"""

from __future__ import annotations

import os

import pytest

import child

pytest.importorskip("_testcapi")

CHANGE = ("Interpreter change detected - this module can only be loaded into one "
          "interpreter per process.")
REINIT = ("Module 'plot_language' has already been imported. "
          "Re-initialisation is not supported.")

# Helpers of every child: an import attempt that describes its outcome, the
# subinterpreter runners, and a small host on which the module must work.
PRELUDE = r'''
import importlib, json, os, sys
from tests.module.child import MODULE, Axes, Figure, Line, Plot, attempt, report

read_end, write_end = os.pipe()

def outcome_of(name=MODULE):
    error = attempt(name)[1]
    return None if error is None else [error["type"], error["message"]]

SUB = """
import importlib, json, os
try:
    importlib.import_module("src.gui.plot_language")
except BaseException as error:
    found = [type(error).__name__, str(error)]
else:
    found = None
os.write(WRITE_END, json.dumps(found).encode() + b"\\n")
"""

def in_subinterpreter(how):
    """Runs the import in a new subinterpreter made the way ``how`` names;
    returns the outcome that the subinterpreter reported."""
    code = SUB.replace("WRITE_END", str(write_end))
    if how == "testcapi":
        import _testcapi
        status = _testcapi.run_in_subinterp(code)
    elif how == "legacy":
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            status = _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
    elif how == "isolated":
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            status = interp.exec(code)
        finally:
            interp.close()
    else:
        raise ValueError(how)
    line = b""
    while not line.endswith(b"\n"):
        line += os.read(read_end, 4096)
    return {"status": None if status in (None, 0) else repr(status), "found": json.loads(line)}

def works(module):
    """Whether a call of the module's function restores a redrawn plot."""
    zoomed = Axes(xlim=(2.0, 3.0), lines=[Line(False)])
    fresh = Axes(xlim=(0.0, 10.0), lines=[Line(True)])
    plot = Plot(Figure([zoomed]))
    def redraw():
        plot.fig.axes = [fresh]
    result = module.refresh_cached_plot(object(), plot, redraw)
    return result is None and fresh.xlim is zoomed.xlim and fresh.lines[0].visible is False
'''

SUBINTERPRETERS = [
    pytest.param("testcapi", id="shared-gil-testcapi"),
    pytest.param("legacy", id="shared-gil-legacy-config"),
]


def probe(code):
    return child.probe(code, prelude=PRELUDE)


@pytest.mark.parametrize("how", SUBINTERPRETERS)
def test_shared_gil_subinterpreter_is_refused_and_main_module_keeps_working(how):
    facts = probe(f"""
import src.gui.plot_language as m
f = m.refresh_cached_plot
sub = in_subinterpreter({how!r})
report(sub=sub, same=sys.modules[MODULE] is m and m.refresh_cached_plot is f, works=works(m),
       again=outcome_of(), sub_again=in_subinterpreter({how!r})["found"])
""")
    assert facts == {
        "sub": {"status": None, "found": ["ImportError", CHANGE]},
        "same": True,
        "works": True,
        "again": None,
        "sub_again": ["ImportError", CHANGE],
    }


@pytest.mark.parametrize("how", SUBINTERPRETERS)
def test_subinterpreter_is_refused_after_a_failed_import_and_a_retry_succeeds(how):
    facts = probe(f"""
sys.modules["PySide6.QtWidgets"] = None  # makes the exec step fail at line 5
failed = outcome_of()
sub = in_subinterpreter({how!r})
del sys.modules["PySide6.QtWidgets"]
retry = outcome_of()
m = sys.modules.get(MODULE)
report(failed=failed, sub=sub, retry=retry, works=m is not None and works(m),
       sub_after=in_subinterpreter({how!r})["found"])
""")
    assert facts == {
        "failed": ["ModuleNotFoundError", "import of PySide6.QtWidgets halted; None in sys.modules"],
        # The failed import had already made the main interpreter the owner.
        "sub": {"status": None, "found": ["ImportError", CHANGE]},
        "retry": None,
        "works": True,
        "sub_after": ["ImportError", CHANGE],
    }


@pytest.mark.parametrize("main_first", [True, False], ids=["after-main-import", "before-main-import"])
def test_isolated_interpreter_refuses_the_module_itself(main_first):
    pytest.importorskip("concurrent.interpreters")
    facts = probe(f"""
if {main_first!r}:
    import src.gui.plot_language
sub = in_subinterpreter("isolated")
# The refusal comes before the create step, so it takes no ownership.
error = outcome_of()
report(sub=sub, error=error, works=works(sys.modules[MODULE]))
""")
    assert facts == {
        "sub": {"status": None, "found": [
            "ImportError", "module src.gui.plot_language does not support loading in subinterpreters"]},
        "error": None,
        "works": True,
    }


def test_exec_of_another_module_object_is_refused_and_leaves_the_first_one_working():
    facts = probe("""
import importlib.util
spec = importlib.util.find_spec(MODULE)
# Two module objects from the create step before either is executed.
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
f = first.refresh_cached_plot
try:
    spec.loader.exec_module(second)
except BaseException as error:
    refused = [type(error).__name__, str(error)]
else:
    refused = None
spec.loader.exec_module(first)  # the held module: accepted, nothing changes
m, error = attempt()
report(distinct=first is not second, refused=refused,
       second_empty="refresh_cached_plot" not in vars(second),
       first_kept=first.refresh_cached_plot is f, import_gives_first=m is first, works=works(first),
       sub=in_subinterpreter("testcapi")["found"])
""")
    assert facts == {
        "distinct": True,
        "refused": ["RuntimeError", REINIT],
        "second_empty": True,
        "first_kept": True,
        "import_gives_first": True,
        "works": True,
        "sub": ["ImportError", CHANGE],
    }


# --- several own-GIL interpreters importing at the same moment -------------------------

# Interpreters with their own GIL and the import system's extension check off
# (which needs the main allocator). Each one is set up and parked in turn;
# then all are released at once into the create step, and only what follows
# the attempt is run one interpreter at a time again.
RACE = r'''
import _interpreters, json, os, sys, threading

COUNT = __COUNT__
pipes = {name: os.pipe() for name in ("ready", "go", "done", "turn", "out")}
config = _interpreters.new_config("isolated", check_multi_interp_extensions=False,
                                  use_main_obmalloc=True)
assert config.gil == "own"

SUB = """
import importlib.util, json, os, sys, types
qt = types.ModuleType("PySide6.QtWidgets")
qt.QWidget = type("QWidget", (), {})
sys.modules["PySide6.QtWidgets"] = qt
canvas = types.ModuleType("src.gui.widgets.plot_canvas")
canvas.PlotWidget = type("PlotWidget", (), {})
sys.modules["src.gui.widgets.plot_canvas"] = canvas
spec = importlib.util.find_spec("src.gui.plot_language")
PIPES = __PIPES__

def attempt():
    try:
        return importlib.util.module_from_spec(spec), None
    except BaseException as error:
        return None, [type(error).__name__, str(error)]

os.write(PIPES["ready"][1], b"r")
os.read(PIPES["go"][0], 1)
module, refused = attempt()
os.write(PIPES["done"][1], b"d")
os.read(PIPES["turn"][0], 1)
if module is None:
    found = refused
else:
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    from tests.module.child import Plot
    found = module.refresh_cached_plot(object(), Plot(), lambda: None) is None
os.write(PIPES["out"][1], json.dumps(found).encode() + b"\\n")
""".replace("__PIPES__", repr(pipes))

def read_line(fd):
    line = b""
    while not line.endswith(b"\n"):
        line += os.read(fd, 4096)
    return json.loads(line)

failures = []
def run(interp):
    failure = _interpreters.run_string(interp, SUB)
    if failure is not None:
        failures.append(repr(failure))

interps, threads = [], []
for _ in range(COUNT):
    interps.append(_interpreters.create(config))
    threads.append(threading.Thread(target=run, args=(interps[-1],)))
    threads[-1].start()
    os.read(pipes["ready"][0], 1)
os.write(pipes["go"][1], b"g" * COUNT)
for _ in range(COUNT):
    os.read(pipes["done"][0], 1)
found = []
for _ in range(COUNT):
    os.write(pipes["turn"][1], b"t")
    found.append(read_line(pipes["out"][0]))
for thread in threads:
    thread.join()
for interp in interps:
    _interpreters.destroy(interp)
# The main interpreter came later than the owner.
report(found=found, failures=failures, main=outcome_of())
'''

RACE_INTERPRETERS = 8
RACE_ROUNDS = 200 if os.environ.get("PLOT_LANGUAGE_LONG") else 25


def test_exactly_one_of_several_own_gil_interpreters_importing_at_once_becomes_owner(run_python):
    pytest.importorskip("_interpreters")
    code = RACE.replace("__COUNT__", str(RACE_INTERPRETERS))
    # The extension check is off, so the import system lets every one of
    # them reach the create step; PYTHONMALLOC=malloc because the
    # interpreters share the main allocator without sharing a GIL.
    env = {"PYTHONMALLOC": "malloc"} if "PYTHONMALLOC" not in os.environ else None
    refused = ["ImportError", CHANGE]
    for round_ in range(RACE_ROUNDS):
        facts = child.last_report(run_python(PRELUDE + code, env=env), f"round {round_}: ")
        assert facts["failures"] == []
        assert sorted(facts["found"], key=repr) == [True] + [refused] * (RACE_INTERPRETERS - 1)
        assert facts["main"] == refused
