"""The code object behind refresh_cached_plot.__code__ and its location table."""

from __future__ import annotations

import dis
import types

import pytest

from contract import START_COLUMNS

VARNAMES = ("tab", "plot", "redraw", "axes", "limits", "visibility", "new_axes", "axis",
            "visible", "view", "line", "selected", "axis", "axis", "line", "label", "line")


def expected_positions():
    """(line, end line, column, end column) per code unit: each position ends
    where the next on its line starts; the last of a line is one column wide."""
    positions = []
    for line, starts in START_COLUMNS.items():
        ends = starts[1:] + [starts[-1] + 1]
        positions += [(line, line, start, end) for start, end in zip(starts, ends)]
    return positions


@pytest.fixture(scope="module")
def code(module):
    return module.refresh_cached_plot.__code__


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        ("co_argcount", 3),
        ("co_posonlyargcount", 0),
        ("co_kwonlyargcount", 0),
        ("co_nlocals", 17),
        ("co_flags", 3),
        ("co_consts", ()),
        ("co_names", ()),
        ("co_freevars", ()),
        ("co_cellvars", ()),
        ("co_varnames", VARNAMES),
        ("co_filename", "src/gui/plot_language"),
        ("co_name", "refresh_cached_plot"),
        ("co_qualname", "refresh_cached_plot"),
        ("co_firstlineno", 10),
        ("co_exceptiontable", b""),
    ],
)
def test_code_object_fields(code, field, expected):
    value = getattr(code, field)
    assert (type(value), value) == (type(expected), expected)


def test_code_object_instructions_only_raise(code):
    # The refresh is native: the 306 code units only have to be safe to run.
    # They start as the interpreter's own empty code objects (PyCode_NewEmpty)
    # do, laid out as this interpreter lays them out (3.15 gives RESUME an
    # inline cache entry), and every unit after that is a NOP.
    testcapi = pytest.importorskip("_testcapi")
    empty = testcapi.code_newempty("src/gui/plot_language", "refresh_cached_plot", 10)
    assert isinstance(code, types.CodeType)
    assert len(code.co_code) == 612
    assert code.co_code.startswith(empty.co_code)
    ops = [(i.opname, i.arg) for i in dis.get_instructions(code)]
    start = [(i.opname, i.arg) for i in dis.get_instructions(empty)]
    assert ops == start + [("NOP", None)] * (306 - len(empty.co_code) // 2)
    # Made with stack size 0, which the interpreter raises to 1.
    assert code.co_stacksize == 1


def test_function_built_on_the_code_object_raises_when_called(run_python):
    # Tools that copy functions build such objects; running one must not
    # take the interpreter down (a child process, since it once did).
    result = run_python("""
        import traceback, types
        import src.gui.plot_language as m
        copy = types.FunctionType(m.refresh_cached_plot.__code__, {})
        try:
            copy(1, 2, 3)
        except AssertionError as error:
            last = traceback.extract_tb(error.__traceback__)[-1]
            print(last.filename, last.lineno, last.name)
    """)
    assert (result.returncode, result.stdout.split()) == (0, ["src/gui/plot_language", "10", "refresh_cached_plot"])


def test_varnames_repeat_the_loop_names(code):
    assert len(code.co_varnames) == 17
    assert (code.co_varnames.count("axis"), code.co_varnames.count("line")) == (3, 3)


def test_positions_cover_the_first_136_code_units(code):
    positions = list(code.co_positions())
    assert len(positions) == 136
    assert positions[0] == (10, 10, 0, 29)
    assert positions[5] == (22, 22, 4, 11)
    assert positions[11] == (23, 23, 4, 13)
    assert positions[-1] == (40, 40, 18, 19)
    assert positions == expected_positions()


# --- the location table, read byte by byte --------------------------------

SHORT, ONE_LINE, LONG = "short", "one-line", "long"


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 63) << shift
        shift += 6
        if not byte & 64:
            return value, at


def read_signed_varint(data, at):
    value, at = read_varint(data, at)
    return (-(value >> 1) if value & 1 else value >> 1), at


def decode_location_table(data, first_line):
    """Entries (form, code units, line, end line, column, end column)."""
    entries = []
    line = first_line
    at = 0
    while at < len(data):
        header = data[at]
        assert header & 0x80, f"byte {at} is no entry header"
        code = (header >> 3) & 15
        units = (header & 7) + 1
        at += 1
        if code <= 9:
            second = data[at]
            at += 1
            column = code * 8 + ((second >> 4) & 7)
            entries.append((SHORT, units, line, line, column, column + (second & 15)))
        elif code <= 12:
            line += code - 10
            entries.append((ONE_LINE, units, line, line, data[at], data[at + 1]))
            at += 2
        elif code == 14:
            step, at = read_signed_varint(data, at)
            end_step, at = read_varint(data, at)
            column, at = read_varint(data, at)
            end_column, at = read_varint(data, at)
            line += step
            entries.append((LONG, units, line, line + end_step, column - 1, end_column - 1))
        else:
            pytest.fail(f"unexpected form {code} at byte {at - 1}")
    return entries


def chosen_form(previous_line, line, column, end_column):
    if line == previous_line and column < 80 and end_column - column < 16:
        return SHORT
    if 0 <= line - previous_line <= 2 and column < 128 and end_column < 128:
        return ONE_LINE
    return LONG


def test_location_table_encodes_one_entry_per_position(code):
    table = code.co_linetable
    assert len(table) == 304
    entries = decode_location_table(table, code.co_firstlineno)
    assert [entry[2:] for entry in entries] == expected_positions()
    assert {entry[1] for entry in entries} == {1}


def test_location_table_uses_the_compilers_choice_of_form(code):
    entries = decode_location_table(code.co_linetable, code.co_firstlineno)
    previous = code.co_firstlineno
    for index, (form, _, line, _, column, end_column) in enumerate(entries):
        assert form == chosen_form(previous, line, column, end_column), index
        previous = line
    forms = [entry[0] for entry in entries]
    assert (forms.count(SHORT), forms.count(ONE_LINE), forms.count(LONG)) == (106, 29, 1)
    assert entries[5][:3] == (LONG, 1, 22)
