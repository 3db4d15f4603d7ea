"""Every copy of the module's fixed facts against the contract (tests/module/contract.py).

The contract states each fact once: the lines that failures report, by name
(LINES), the host operations in order with the line each reports (CALL,
expected_ops), and the start columns of the code object's positions
(START_COLUMNS). The copies elsewhere are held to it here, each failure
naming the copy that disagrees: the header's ``namespace line``,
``kPositions`` in function.cpp, the differential oracle (tests/module/oracle.py),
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
from contract import CALL, FAILURE_POINTS, LINES, START_COLUMNS, STRUCTURES, TWO_AXES_CALL, expected_ops
from doubles import HostError, Scene

CHECKOUT = Path(__file__).resolve().parents[2]
SOURCES = CHECKOUT / "src" / "gui"


def test_header_states_the_contracts_lines_by_name():
    header = (SOURCES / "plot_language.h").read_text()
    block = header[header.index("namespace line {"):header.index("}  // namespace line")]
    stated = re.findall(r"SourceLine (\w+)\{(\d+)\};", block)
    assert stated, "plot_language.h: no SourceLine constants in namespace line"
    numbers = [int(n) for _, n in stated]
    twice = sorted({n for n in numbers if numbers.count(n) > 1})
    assert not twice, f"plot_language.h namespace line states lines {twice} more than once"
    assert {name: int(n) for name, n in stated} == LINES, "plot_language.h namespace line"


def test_header_names_every_host_operation_of_the_contract():
    header = (SOURCES / "plot_language.h").read_text()
    table = header[header.index("#define PLOT_LANGUAGE_INTERNED_NAMES"):header.index("#define PLOT_LANGUAGE_PLAIN")]
    names = set(re.findall(r'X\(\w+, "(\w+)"\)', table))
    used = {re.sub(r"\(.*", "", op.logged).split(".")[1] for op in CALL if "." in op.logged.split("(")[0]}
    assert used and not used - names, f"plot_language.h names: {sorted(used - names)} missing"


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


@pytest.mark.parametrize("key, nth, line", FAILURE_POINTS, ids=[f"{k}#{n}" for k, n, _ in FAILURE_POINTS])
def test_oracle_reports_the_contracts_line_for_each_failing_operation(key, nth, line):
    scene = Scene((2, 1))
    error = HostError(key)
    scene.rec.fail(key, error, nth)
    outcome = oracle.run(*scene.args)
    oracle.drop_traceback(outcome.error)
    assert outcome.error is error, "tests/module/oracle.py: not the host's own exception"
    assert outcome.line == line, f"tests/module/oracle.py reports line {outcome.line}"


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
    "tests/module/oracle.py": (lambda: oracle.refresh_cached_plot, list),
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
