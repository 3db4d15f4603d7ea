"""Hostile introspection of refresh_cached_plot's code object: dis, inspect,
its position tables and sys.monitoring. The code object describes native code
(zero-filled instructions), so it is looked at, never run; looking must not
crash either interpreter. Each check runs in a child process, under this
interpreter and under Debian's debug interpreter when it is installed (its
assertions check the instrumentation's invariants).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent
INTERPRETERS = [pytest.param(sys.executable, id="this-interpreter")]
_debug = shutil.which("python3.14d")
if _debug and not hasattr(sys, "gettotalrefcount"):
    INTERPRETERS.append(pytest.param(_debug, id="debug-interpreter"))

PRELUDE = """
import dis, inspect, io, json, sys
import src.gui.plot_language as m
f = m.refresh_cached_plot
code = f.__code__
"""


def probe(interpreter, code):
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT), QT_QPA_PLATFORM="offscreen", PYTHONFAULTHANDLER="1")
    result = subprocess.run([interpreter, "-c", PRELUDE + code], cwd=CHECKOUT, env=env,
                            capture_output=True, text=True, timeout=120)
    # A negative code is the signal that ended the child (an assertion aborts).
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_dis_and_inspect_read_the_code_object(interpreter):
    facts = probe(interpreter, """
out = io.StringIO()
dis.dis(f, file=out)
dis.dis(code, file=out, show_caches=True, adaptive=True, show_positions=True)
instructions = list(dis.get_instructions(code))
starts = sorted({line for _, line in dis.findlinestarts(code)})
signature = inspect.signature(f)
try:
    inspect.getsource(code)
except (OSError, TypeError) as error:
    source = type(error).__name__
else:
    source = "found"
print(json.dumps({
    "units": len(instructions),
    "first": [instructions[0].opname, instructions[0].positions[:4]],
    "starts": starts,
    "signature": str(signature),
    "source": source,
    "positions": len(list(code.co_positions())),
    "lines": [line for _, _, line in code.co_lines()][:2],
    "code_unchanged": code.co_code == bytes(612),
}))
""")
    assert facts == {
        "units": 306,
        "first": ["CACHE", [10, 10, 0, 29]],
        "starts": [10, *range(22, 41)],
        "signature": "(tab: 'QWidget', plot: 'PlotWidget', redraw: 'Callable[[], None]') -> 'None'",
        # The file name names no file: there is no source to show.
        "source": "OSError",
        "positions": 136,
        "lines": [10, 22],
        "code_unchanged": True,
    }


EVENTS = ["PY_START", "LINE", "INSTRUCTION", "CALL", "JUMP", "BRANCH_LEFT", "PY_RETURN"]


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_monitoring_refuses_to_instrument_the_code_object(interpreter):
    # Instrumenting means rewriting instructions that do not exist; the
    # interpreter refuses it for code objects without traceable instructions.
    facts = probe(interpreter, f"""
mon = sys.monitoring
mon.use_tool_id(3, "probe")
refusals = {{}}
for name in {EVENTS!r}:
    try:
        mon.set_local_events(3, code, getattr(mon.events, name))
    except SystemError as error:
        refusals[name] = str(error)
    else:
        refusals[name] = None
        mon.set_local_events(3, code, 0)
out = io.StringIO()
dis.dis(code, file=out, adaptive=True)
print(json.dumps({{
    "refusals": refusals,
    "events": mon.get_local_events(3, code),
    "adaptive_unchanged": "INSTRUMENTED" not in out.getvalue(),
    "code_unchanged": code.co_code == bytes(612),
}}))
""")
    assert facts == {
        "refusals": {name: "cannot instrument shim code object 'refresh_cached_plot'" for name in EVENTS},
        "events": 0,
        "adaptive_unchanged": True,
        "code_unchanged": True,
    }
