"""The one-interpreter rule: imports in other interpreters of the process are
refused, and the main interpreter's module keeps working through every refusal.

Each scenario runs in a fresh process. Code run in a subinterpreter reports
back through a pipe that both interpreters share (the file descriptor is
process-wide).
"""

from __future__ import annotations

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
from tests.child import MODULE, Axes, Figure, Line, Plot, attempt, report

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
