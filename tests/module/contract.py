"""The module's contract with its host, stated once for the tests.

- ``LINES``: each line a failure reports, by the name plot_language.h's
  ``namespace line`` gives it.
- ``CALL``: one row per host operation of a call on ``doubles.Scene((2, 1))``,
  in the order the call makes them: the operation as the recorder logs it,
  the line its failure reports, and the exception the module raises of its
  own where the host's answer cannot be used. A failure inside the host
  leaves the call as the host's own exception, unchanged.
- ``expected_ops(scene)``: that order for any scene; ``STRUCTURES``, the
  scene shapes it is checked on.
- ``START_COLUMNS``: the code object's positions.

The tests' tables derive from these (the failing operations of test_refresh,
the cases of test_traceback, the lines of the fault sweeps);
tests/module/test_copies.py holds the C++ tables, the oracle, the yardstick and the
floor to them.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from doubles import container, peek

LINES = {
    "body": 1,
    "import_callable": 4,
    "import_qwidget": 5,
    "import_plot_widget": 7,
    "definition": 10,
    "capture_axes": 22,
    "capture_limits": 23,
    "capture_autoscaley": 24,
    "capture_visibility": 25,
    "redraw": 26,
    "capture_new_axes": 27,
    "restore_zip": 29,
    "line_count": 30,
    "restore_lines": 31,
    "set_visible": 32,
    "set_xlim": 33,
    "set_ylim": 34,
    "set_autoscalex": 35,
    "set_autoscaley": 36,
    "toggle_guard": 37,
    "toggle_hook": 38,
    "toggle_walk": 39,
    "repaint": 40,
}


@dataclass(frozen=True)
class HostOperation:
    logged: str  # as doubles.Recorder.ops() writes it, a method's lookup folded into its call
    line: int  # the line its failure reports
    unusable: type[Exception] | None = None  # raised where the answer cannot be used

    @property
    def key(self):
        """The recorder's key: a call's arguments dropped ("B0.set_xlim()")."""
        return re.sub(r"\(.+\)$", "()", self.logged)

    @property
    def keys(self):
        """The recorder's keys of this operation, in order: a method's lookup,
        which fails at the same line, then its call; a plain call (the redraw)
        has no lookup."""
        if not self.key.endswith("()") or self.key == "redraw()":
            return (self.key,)
        return (self.key[:-2], self.key)


def _op(logged, line, unusable=None):
    return HostOperation(logged, LINES[line], unusable)


def _capture(axes, lines):
    return [
        *(_op(f"{axes}.{getter}()", "capture_limits") for getter in GETTERS[:3]),
        _op(f"{axes}.get_autoscaley_on()", "capture_autoscaley"),
    ], [
        _op(f"{axes}.lines", "capture_visibility", TypeError),  # not iterable
        *(_op(f"{axes}-{n}.get_visible()", "capture_visibility") for n in range(lines)),
    ]


def _restore(old, new, lines):
    return [
        _op(f"{new}.lines", "line_count", TypeError),  # without a length
        _op(f"{new}.lines", "restore_lines", TypeError),  # not iterable
        *(_op(f"{new}-{n}.set_visible({old}-{n}.vis)", "set_visible") for n in range(lines)),
        _op(f"{new}.set_xlim({old}.xlim)", "set_xlim"),
        _op(f"{new}.set_ylim({old}.ylim)", "set_ylim"),
    ]


GETTERS = ("get_xlim", "get_ylim", "get_autoscalex_on", "get_autoscaley_on")
SETTERS = ("set_xlim", "set_ylim", "set_autoscalex_on", "set_autoscaley_on")
STORED = ("t_xlim", "t_ylim", "t_autoscalex", "t_autoscaley")

_LIMITS = [_capture("A0", 2)[0], _capture("A1", 1)[0]]
_VISIBILITY = [_capture("A0", 2)[1], _capture("A1", 1)[1]]

CALL = [
    _op("plot.fig", "capture_axes"),
    _op("fig.axes", "capture_axes", TypeError),  # not iterable
    *_LIMITS[0], *_LIMITS[1], *_VISIBILITY[0], *_VISIBILITY[1],
    _op("redraw()", "redraw"),
    _op("plot.fig", "capture_new_axes"),
    _op("fig.axes", "capture_new_axes", TypeError),
    *_restore("A0", "B0", 2), *_restore("A1", "B1", 1),
    # The flags after every limit: a limit set on a shared axes turns its
    # siblings' autoscale off.
    _op("B0.set_autoscalex_on(A0.autox)", "set_autoscalex"),
    _op("B0.set_autoscaley_on(A0.autoy)", "set_autoscaley"),
    _op("B1.set_autoscalex_on(A1.autox)", "set_autoscalex"),
    _op("B1.set_autoscaley_on(A1.autoy)", "set_autoscaley"),
    _op("tab._rebuild_trace_toggles", "toggle_guard"),
    _op("tab._trace_lines", "toggle_walk", AttributeError),  # without items()
    _op("B0-0.get_visible()", "toggle_walk"),
    _op("B0-1.get_visible()", "toggle_walk"),
    _op("B1-0.get_visible()", "toggle_walk"),
    _op("tab._rebuild_trace_toggles({'b0-0': A0-0.vis, 'b0-1': A0-1.vis, 'b1-0': A1-0.vis})", "toggle_hook"),
    _op("plot.draw_idle()", "repaint"),
]

#: CALL as the recorder logs it.
TWO_AXES_CALL = [op.logged for op in CALL]

#: The operations after the toggle step, the last ones of every call that gets
#: that far (the repaint).
AFTER_TOGGLES = [op.logged for op in CALL[[op.line for op in CALL].index(LINES["repaint"]):]]


def _failure_points():
    """(key, n, line, row): the n-th operation with the recorder's key
    ``key`` fails at ``line``; lookups and calls separately."""
    seen = {}
    points = []
    for op in CALL:
        for key in op.keys:
            seen[key] = seen.get(key, 0) + 1
            points.append((key, seen[key], op.line, op))
    return points


#: Every way a host operation of CALL can fail: (recorder key, occurrence, line).
FAILURE_POINTS = [(key, nth, line) for key, nth, line, _ in _failure_points()]

#: The lines that a failing host operation can report.
HOST_FAILURE_LINES = {op.line for op in CALL}


def operation(key, nth=1):
    """The row of CALL whose ``nth`` operation with the recorder's ``key`` it is."""
    for k, n, _, op in _failure_points():
        if (k, n) == (key, nth):
            return op
    raise KeyError((key, nth))


def line_of(key, nth=1):
    """The line that the ``nth`` operation with the recorder's ``key`` reports."""
    return operation(key, nth).line


# --- the order for any scene -----------------------------------------------------------


def lines_of(axes):
    return peek(axes, "t_lines")


def walked(kind, items):
    """``items`` in the order in which iterating a container of ``kind``
    hands them out (a test's own callable kind: as stored)."""
    return list(items) if callable(kind) else list(container(kind, items))


def walked_lines(axes):
    return walked(peek(axes, "t_lines_kind"), lines_of(axes))


def expected_ops(scene):
    """The operations a successful call makes on ``scene``, in order.

    Built from the scene's state before the call: captured axes A, redrawn
    axes B, restore by position only when the axes counts match, and lines
    only where the line counts match; then the toggle step over the registry
    the redraw installs."""
    axes_kind = peek(scene.fig, "t_axes_kind")
    old, new = walked(axes_kind, scene.old), walked(axes_kind, scene.new)
    ops = ["plot.fig", "fig.axes"]
    for a in old:
        ops += [f"{a}.{g}()" for g in GETTERS]
    for a in old:
        ops.append(f"{a}.lines")
        ops += [f"{line}.get_visible()" for line in walked_lines(a)]
    ops += ["redraw()", "plot.fig", "fig.axes"]
    visible = {line: peek(line, "t_visible") for b in new for line in lines_of(b)}
    if len(new) == len(old):
        for a, b in zip(old, new):
            ops.append(f"{b}.lines")
            if len(lines_of(b)) == len(lines_of(a)):
                ops.append(f"{b}.lines")
                for before, after in zip(walked_lines(a), walked_lines(b)):
                    value = peek(before, "t_visible")
                    ops.append(f"{after}.set_visible({value!r})")
                    visible[after] = value
            ops += [f"{b}.{s}({peek(a, v)!r})" for s, v in zip(SETTERS[:2], STORED[:2])]
        for a, b in zip(old, new):
            ops += [f"{b}.{s}({peek(a, v)!r})" for s, v in zip(SETTERS[2:], STORED[2:])]
    ops.append("tab._rebuild_trace_toggles")
    if old:
        ops.append("tab._trace_lines")
        mapping = {}
        for label, line in scene.new_registry.items():
            ops.append(f"{line}.get_visible()")
            mapping[label] = visible[line]
        ops.append(f"tab._rebuild_trace_toggles({mapping!r})")
    ops += AFTER_TOGGLES
    return ops


STRUCTURES = {
    # id: (line counts before, after)
    "same shape": ((2, 1), (2, 1)),
    "fewer axes": ((2, 1), (2,)),
    "more axes": ((1,), (1, 2)),
    "all axes lost": ((2,), ()),
    "no axes before or after": ((), ()),
    "first axes gained": ((), (1, 2)),
    "more lines on one axes": ((2, 1), (3, 1)),
    "fewer lines on one axes": ((2, 2), (2, 1)),
    "axes emptied of lines": ((1, 2), (0, 2)),
    "lines on an empty axes": ((0, 1), (1, 1)),
}


# --- the code object ---------------------------------------------------------------------

# Start columns of the positions on each line, in code-unit order.
START_COLUMNS = {
    10: [0, 29, 44, 64, 87],
    22: [4, 11, 15, 16, 20, 24],
    23: [4, 13, 15, 19, 28, 32, 36, 45, 49, 53, 71],
    24: [15, 19, 37, 41, 45, 53],
    25: [4, 17, 18, 19, 23, 35, 38, 42, 50, 54, 62, 66, 74],
    26: [4, 10],
    27: [4, 15, 19, 20, 24, 28],
    28: [4, 7, 10, 11, 21, 24, 27, 28],
    29: [8, 12, 18, 27, 35, 38, 39, 49, 61],
    30: [12, 15, 18, 19, 23, 31, 34, 37, 38],
    31: [16, 20, 26, 38, 41, 42, 46, 54],
    32: [20, 24, 36, 37],
    33: [12, 16, 25, 26, 30, 31],
    34: [12, 16, 25, 26, 30, 31],
    35: [12, 16, 34, 35, 39, 40],
    36: [12, 16, 34, 35, 39, 40],
    37: [4, 7, 14, 15, 20, 46, 50],
    38: [8, 11, 34],
    39: [12, 13, 20, 24, 36, 39, 43, 50, 58, 61, 74, 80],
    40: [4, 8, 18],
}
