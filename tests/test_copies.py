"""Every copy of the module's fixed facts against the tests' own statement.

The tests state each fact once, as literals: the line each failing operation
reports (REFRESH_FAILURES, IMPORT_FAILURES), the start columns of the code
object's positions (START_COLUMNS) and the order of host operations
(expected_ops, TWO_AXES_CALL). The copies elsewhere are held to them here,
each failure naming the copy that disagrees: the header's ``namespace line``,
``kPositions`` in function.cpp, the differential oracle (tests/oracle.py),
the benchmark's yardstick (bench/yardstick.py) and floor (bench/floor.cpp).
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import re
import sys
from pathlib import Path

import pytest

import oracle
from doubles import Scene
from test_code_object import START_COLUMNS
from test_refresh import STRUCTURES, TWO_AXES_CALL, expected_ops
from test_traceback import IMPORT_FAILURES, REFRESH_FAILURES

CHECKOUT = Path(__file__).resolve().parent.parent
SOURCES = CHECKOUT / "src" / "gui"

#: Lines reported only where these tables cannot reach: the binding (line 10,
#: test_traceback's binding cases) and a replaced zip's call (line 29, the
#: zip children of test_refresh.py).
OTHER_FAILING_LINES = {10, 29}


def contract_lines():
    lines = {case.values[0] for case in REFRESH_FAILURES}
    lines |= {case.values[1] for case in IMPORT_FAILURES}
    return lines | OTHER_FAILING_LINES


def test_header_states_each_failing_line_once():
    header = (SOURCES / "plot_language.h").read_text()
    block = header[header.index("namespace line {"):header.index("}  // namespace line")]
    stated = [int(n) for n in re.findall(r"SourceLine \w+\{(\d+)\};", block)]
    assert stated, "plot_language.h: no SourceLine constants in namespace line"
    twice = sorted({n for n in stated if stated.count(n) > 1})
    assert not twice, f"plot_language.h namespace line states lines {twice} more than once"
    assert sorted(stated) == sorted(contract_lines()), (
        "plot_language.h namespace line: "
        f"not failing in the tests {sorted(set(stated) - contract_lines())}, "
        f"missing {sorted(contract_lines() - set(stated))}")


def positions_rows():
    source = (SOURCES / "function.cpp").read_text()
    table = source[source.index("constexpr LinePositions kPositions[] = {"):]
    table = table[:table.index("};")]
    return [(int(line), int(count), [int(c) for c in columns.split(",")])
            for line, count, columns in re.findall(r"\{(\d+), (\d+), \{([\d, ]+)\}\}", table)]


def test_kpositions_rows_are_the_start_columns():
    # The built code object's positions are checked in test_code_object.py;
    # this names the row of the C++ table that disagrees.
    rows = positions_rows()
    assert [line for line, _, _ in rows] == list(START_COLUMNS), "function.cpp kPositions: lines"
    for line, count, columns in rows:
        assert columns == START_COLUMNS[line], f"function.cpp kPositions: columns of line {line}"
        assert count == len(columns), f"function.cpp kPositions: count of line {line}"


@pytest.mark.parametrize(("line", "arrange"), REFRESH_FAILURES)
def test_oracle_reports_each_failing_line(line, arrange):
    args, expected, _ = arrange()
    outcome = oracle.run(*args)
    oracle.drop_traceback(outcome.error)
    assert outcome.error is not None, "tests/oracle.py: the call succeeded"
    assert isinstance(outcome.error, expected if isinstance(expected, type) else type(expected))
    assert outcome.line == line, f"tests/oracle.py reports line {outcome.line}"


# --- the order of host operations ---------------------------------------------------


def load_yardstick():
    spec = importlib.util.spec_from_file_location("yardstick", CHECKOUT / "bench" / "yardstick.py")
    yardstick = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(yardstick)
    return yardstick.refresh_cached_plot


def load_floor():
    """The floor built beside the module (./dev builds with -Dbench=true)."""
    build = os.environ.get("PLOT_LANGUAGE_BUILD")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    path = Path(build or ".") / "bench" / f"floor{suffix}"
    if not build or not path.exists():
        pytest.skip(f"no floor built at {path} (a build without -Dbench=true)")
    loader = importlib.machinery.ExtensionFileLoader("floor", str(path))
    spec = importlib.util.spec_from_loader("floor", loader)
    floor = importlib.util.module_from_spec(spec)
    loader.exec_module(floor)
    sys.modules.setdefault("floor", floor)
    return floor.refresh_cached_plot


def calls_only(ops):
    """The calls of an operation log, without the attribute reads."""
    return [op for op in ops if op.endswith(")")]


# The oracle and the floor make the module's attribute reads too. Ordinary
# Python looks the hook method up before it builds the hook's argument, so
# the yardstick is held to the order of the calls.
COPIES = {
    "tests/oracle.py": (lambda: oracle.refresh_cached_plot, list),
    "bench/yardstick.py": (load_yardstick, calls_only),
    "bench/floor.cpp": (load_floor, list),
}


@pytest.fixture(params=COPIES, name="copy")
def copy_fixture(request):
    load, compared = COPIES[request.param]
    return request.param, load(), compared


def test_copy_makes_the_written_out_host_operations(copy):
    where, function, compared = copy
    scene = Scene((2, 1))
    assert function(*scene.args) is None
    assert compared(scene.rec.ops()) == compared(TWO_AXES_CALL), f"{where}: order of host operations"


@pytest.mark.parametrize(("before", "after"), STRUCTURES.values(), ids=STRUCTURES.keys())
def test_copy_makes_the_host_operations_in_order(copy, before, after):
    where, function, compared = copy
    scene = Scene(before, after)
    expected = expected_ops(scene)
    assert function(*scene.args) is None
    assert compared(scene.rec.ops()) == compared(expected), f"{where}: order of host operations"
