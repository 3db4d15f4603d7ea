"""Child-process tests: running a fresh interpreter, and what its code uses.

The module loads once per process and keeps process-wide state, so many
scenarios run in a child interpreter of their own. In the test process,
``run`` and ``run_file`` start one and ``probe`` reads back the JSON line that
the child printed last. In the child (``from tests.module.child import ...``),
``report`` prints that line, ``use_stand_in_hosts`` registers stand-ins for the
host modules before the import, ``import_with_zip`` imports the module with a
replaced ``zip``, ``attempt`` describes an import's outcome, ``Line``,
``Axes``, ``Figure`` and ``Plot`` are small plain hosts, and
``AllocationSweep`` makes one allocation after another fail.

Only the standard library is imported here, and nothing at all until a
function needs it beyond ``json``, ``os`` and ``sys``: a child that imports
this module should differ as little as possible from a fresh interpreter.
For that reason too, no name that only the module's import would make (such
as the tab's ``_trace_lines``) appears here: a test checks when it is made.
"""

from __future__ import annotations

import json
import os
import sys

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAND_INS = os.path.join(CHECKOUT, "tests", "stand_ins")
MODULE = "src.gui.plot_language"
HOST_MODULES = ("PySide6.QtWidgets", "src.gui.widgets.plot_canvas")


# --- in the test process ---------------------------------------------------------


def _run(command, env, timeout, python):
    import subprocess

    environment = dict(os.environ)
    path = environment.get("PYTHONPATH")
    environment["PYTHONPATH"] = CHECKOUT + (os.pathsep + path if path else "")
    environment["QT_QPA_PLATFORM"] = "offscreen"
    if env:
        environment.update(env)
    return subprocess.run([python or sys.executable, *command], cwd=CHECKOUT, env=environment,
                          capture_output=True, text=True, timeout=timeout)


def run(code, env=None, *, args=(), timeout=600, python=None):
    """Run ``code`` (dedented) in a fresh interpreter of this environment, or
    in the interpreter at the path ``python``.

    The child runs from the checkout with the checkout on ``PYTHONPATH`` and
    Qt's offscreen platform. ``env`` adds or overrides variables; ``args`` are
    interpreter options placed before ``-c``. Returns the CompletedProcess,
    with text output captured.
    """
    import textwrap

    return _run([*args, "-c", textwrap.dedent(code)], env, timeout, python)


def run_file(path, *argv, env=None, timeout=600, python=None):
    """Run the script at ``path`` with the arguments ``argv`` (made strings),
    as ``run`` runs code."""
    return _run([str(path), *map(str, argv)], env, timeout, python)


def last_report(result, where=""):
    """The JSON line that a child printed last, once it has exited normally
    (a negative exit code is the signal that ended it)."""
    assert result.returncode == 0, f"{where}exit code {result.returncode}\n{result.stderr[-3000:]}"
    return json.loads(result.stdout.strip().splitlines()[-1])


def probe(code, *, prelude="", **kwargs):
    """Runs ``prelude`` and then ``code`` (dedented) in a fresh interpreter
    (``kwargs`` as for ``run``); returns what the child reported last."""
    import textwrap

    return last_report(run(prelude + textwrap.dedent(code), **kwargs))


# --- in the child ----------------------------------------------------------------


def report(**facts):
    """Prints ``facts`` as the JSON line that ``probe`` reads."""
    print(json.dumps(facts))


def use_stand_in_hosts(names=HOST_MODULES):
    """Registers stand-ins for the host modules ``names`` before the module's
    import, so that the child loads neither Qt nor matplotlib."""
    if STAND_INS not in sys.path:
        sys.path.insert(0, STAND_INS)
    import stand_in_hosts

    stand_in_hosts.register(list(names))


def import_with_zip(replacement):
    """Imports the module while ``replacement`` is the built-in ``zip``, which
    the module keeps from its load on; the built-in one is put back."""
    import builtins
    import importlib

    builtin_zip = builtins.zip
    builtins.zip = replacement
    try:
        return importlib.import_module(MODULE)
    finally:
        builtins.zip = builtin_zip


def attempt(name=MODULE):
    """Imports ``name``; returns the module and None, or None and a
    description of the exception that the import raised."""
    import importlib

    try:
        return importlib.import_module(name), None
    except BaseException as error:
        return None, {
            "type": type(error).__name__,
            "message": str(error),
            "name": getattr(error, "name", None),
            "path": getattr(error, "path", None),
        }


class Line:
    def __init__(self, visible=True):
        self.visible = visible

    def get_visible(self):
        return self.visible

    def set_visible(self, value):
        self.visible = value


class Axes:
    """Keeps what it is given and hands out what it keeps: in the steady
    state its methods allocate nothing."""

    def __init__(self, xlim=(0.0, 1.0), ylim=(0.0, 1.0), autox=False, autoy=True, lines=None):
        self.xlim, self.ylim, self.autox, self.autoy = xlim, ylim, autox, autoy
        self.lines = [] if lines is None else lines

    def get_xlim(self):
        return self.xlim

    def get_ylim(self):
        return self.ylim

    def get_autoscalex_on(self):
        return self.autox

    def get_autoscaley_on(self):
        return self.autoy

    def set_xlim(self, value):
        self.xlim = value

    def set_ylim(self, value):
        self.ylim = value

    def set_autoscalex_on(self, value):
        self.autox = value

    def set_autoscaley_on(self, value):
        self.autoy = value


class Figure:
    def __init__(self, axes=None):
        self.axes = [] if axes is None else axes


class Plot:
    """Counts its repaints."""

    def __init__(self, fig=None):
        self.fig = Figure() if fig is None else fig
        self.draws = 0

    def draw_idle(self):
        self.draws += 1



# --- memory exhaustion, in the child ------------------------------------------------


class AllocationSweep:
    """Allocation k made to fail (``_testcapi.set_nomemory(k, k + 1)``) inside
    each ``with sweep:`` block, for k = start, start + 1, ... as the sweep is
    iterated, until ``enough`` blocks in a row have ended without an exception
    or k reaches ``limit``::

        sweep = AllocationSweep(limit=500, enough=20)
        for k in sweep:
            try:
                with sweep:
                    call()
            except MemoryError:
                ...

    The hooks are removed first thing when a block ends, raised or not, before
    anything else can allocate; then k moves on by ``step`` (``sweep.k`` is
    the next one). ``AllocationSweep(k)`` alone, used once as a context
    manager, fails allocation k; with ``step=0``, every time it is used."""

    def __init__(self, start=0, *, limit=None, enough=None, in_a_row=0, ends_normally=(), step=1):
        import _testcapi

        self._testcapi = _testcapi
        self.k, self.limit, self.enough, self.in_a_row = start, limit, enough, in_a_row
        self.step = step
        # Exception types that end a block as a return would: a host failure
        # that the run expects.
        self.ends_normally = ends_normally

    def __iter__(self):
        while (self.limit is None or self.k < self.limit) and not self.done:
            yield self.k

    @property
    def done(self):
        """Whether ``enough`` blocks in a row ended normally."""
        return self.enough is not None and self.in_a_row >= self.enough

    def __enter__(self):
        self._testcapi.set_nomemory(self.k, self.k + 1)

    # No *args: a tuple made while the hooks are in place could fail.
    def __exit__(self, kind, value, traceback):
        self._testcapi.remove_mem_hooks()
        normal = kind is None or issubclass(kind, self.ends_normally)
        self.in_a_row = self.in_a_row + 1 if normal else 0
        self.k += self.step
        return False
