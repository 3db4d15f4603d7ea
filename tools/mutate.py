#!/usr/bin/env python3
"""Mutation testing of the extension module.

Makes every single mutation of the module's five sources and its header that
the operators below find, draws a seeded sample, builds each mutant in its own
copy of the checkout under build/mutate/ and runs the test suite against it,
several mutants at a time. A mutant that survives the plain suite is tried
again under the debug interpreter and under the sanitizers, as CI runs them.
Survivors are reported with their diffs (printed, and written to
build/mutate/report.txt and report.json).

A mutant's id is stable while the code around it stays the same: it is made
from the file, the operator, the original and mutated text and the stripped
lines around the change, never from line numbers. Mutants that make no
observable difference are listed, each with its reason, in
tools/mutate_equivalent.txt; they are counted apart and not run.

Runs inside the environment (./dev mutate, through tools/in-env.sh) and needs
nothing but the checkout's files: no git.
"""

from __future__ import annotations

import argparse
import difflib
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
HEADER = "src/gui/plot_language.h"
SOURCES = [
    "src/gui/module.cpp",
    "src/gui/function.cpp",
    "src/gui/traceback.cpp",
    "src/gui/refresh.cpp",
    "src/gui/toggles.cpp",
    HEADER,
]
EQUIVALENT_FILE = CHECKOUT / "tools" / "mutate_equivalent.txt"
WORK = CHECKOUT / "build" / "mutate"
LIBRARY_STEM = "plot_language"
MIN_PER_OPERATOR = 5

# Copied into every mutant's tree: the checkout without its build products.
IGNORED = {"build", ".git", ".venv", "demo-output", "__pycache__", ".hypothesis", ".pytest_cache"}

# Test files tried first for a mutant of each source (most telling and fast
# first); the rest of the suite follows, the slowest files last.
FIRST_TESTS = {
    "src/gui/refresh.cpp": ["test_refresh", "test_reentrancy", "test_oracle", "test_faults"],
    "src/gui/toggles.cpp": ["test_toggles", "test_refresh", "test_reentrancy", "test_faults"],
    "src/gui/function.cpp": ["test_function", "test_code_object", "test_code_introspection"],
    "src/gui/traceback.cpp": ["test_traceback", "test_faults", "test_nomemory"],
    "src/gui/module.cpp": ["test_import", "test_traceback", "test_subinterpreters", "test_nomemory"],
    HEADER: ["test_refresh", "test_function", "test_toggles", "test_traceback", "test_import"],
}
LAST_TESTS = ["test_real_figure", "test_tab", "test_packaging", "test_demo"]

OPERATORS = {
    "release": "a release deleted (Py_DECREF, Py_XDECREF, Py_CLEAR, PyMem_Free, .reset())",
    "error_check": "an error check deleted (the call still made, its failure ignored)",
    "swap": "two adjacent host calls swapped",
    "line": "a line constant replaced by its neighbour in the table",
    "flip": "a comparison negated",
    "boundary": "a comparison's boundary moved (< to <=, > to >=, and back)",
    "exact": "CheckExact and Check exchanged",
    "length_once": "a list length read once instead of before every step",
    "message": "a message changed (the case of its first letter)",
}

# Calls that can run host code or change what host code sees.
HOST_CALL = re.compile(
    r"\b(call_method[01]?|call_zip|PyObject_\w+|PySequence_\w+|PyDict_\w+|PyIter_\w+|PyImport_\w+|"
    r"PyErr_\w+|PyList_New|PyTuple_New|PyUnicode_\w+|PyModule_\w+|PyType_\w+|PyException_\w+|"
    r"PyFrame_New|PyTraceBack_Here|PyCode_\w+|Py_X?DECREF|Py_CLEAR|Py_XSETREF|PyMem_\w+|"
    r"capture_\w+|restore\w*|materialise|rebuild_trace_toggles|collect_from_\w+|import_name|"
    r"define_function|make_\w+|fetch_zip|register_module|ensure_function_types|bind_test_dict|"
    r"insert_code|cached_code|add_traceback_entry|store|set_\w+|unpack|walker\.\w+|\w+\.reset|"
    r"\w+->(?:push|reserve|mark_lines|end_views))\s*\("
)


# ---------------------------------------------------------------------------
# Reading the sources


def code_mask(text: str) -> str:
    """The text with comments, literals' contents and preprocessor lines
    blanked (newlines kept), so that positions stay the same."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            i += 1
            continue
        if at_line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        at_line_start = False
        if c == "\n":
            at_line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif text.startswith("/*", i):
            end = text.index("*/", i) + 2
            for j in range(i, end):
                if text[j] != "\n":
                    out[j] = " "
            i = end
        elif c in "\"'":
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, j):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def string_literals(text: str, mask: str):
    """(start, end) of every string literal's contents in code."""
    spans = []
    i = 0
    while True:
        start = mask.find('"', i)
        if start < 0:
            return spans
        end = mask.find('"', start + 1)
        spans.append((start + 1, end))
        i = end + 1


def matching(mask: str, start: int, open_: str, close: str) -> int:
    """Index just past the bracket that closes the one at start."""
    depth = 0
    for i in range(start, len(mask)):
        if mask[i] == open_:
            depth += 1
        elif mask[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError("unbalanced")


def line_table(header: str) -> list[str]:
    block = header[header.index("namespace line {"):header.index("}  // namespace line")]
    return re.findall(r"inline constexpr SourceLine (\w+)\{", block)


# ---------------------------------------------------------------------------
# Mutants


@dataclass
class Mutant:
    file: str
    operator: str
    start: int
    end: int
    replacement: str
    original: str
    id: str = ""
    context: str = ""

    def apply(self, text: str) -> str:
        return text[:self.start] + self.replacement + text[self.end:]

    def diff(self, text: str) -> str:
        lines = difflib.unified_diff(text.splitlines(keepends=True),
                                     self.apply(text).splitlines(keepends=True),
                                     f"a/{self.file}", f"b/{self.file}", n=3)
        return "".join(lines)


def _release(text, mask, file):
    pattern = re.compile(r"\b(?:Py_DECREF|Py_XDECREF|Py_CLEAR|PyMem_Free)\s*\([^;{}]*\)\s*;"
                         r"|\b[\w\[\]]+(?:\.|->)reset\(\)\s*;")
    for m in pattern.finditer(mask):
        yield m.start(), m.end(), ""


_ERROR_EXIT = re.compile(r"^\s*(?:(?:PyErr_\w+|PyMem_Free|Py_X?DECREF)\s*\([^;]*\)\s*;\s*)*"
                         r"return\s+(?:-1|nullptr|NULL|PyErr_NoMemory\(\)|Status::fail\([\w:]+\))\s*;\s*$")
_PURE_CALLS = {"get", "PyErr_Occurred", "PyList_GET_SIZE", "PyTuple_GET_SIZE", "PyDict_GET_SIZE"}


def _split_top(condition: str, operator: str) -> list[tuple[int, int]]:
    parts, depth, begin, i = [], 0, 0, 0
    while i < len(condition):
        c = condition[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif depth == 0 and condition.startswith(operator, i):
            parts.append((begin, i))
            begin = i + len(operator)
            i = begin
            continue
        i += 1
    parts.append((begin, len(condition)))
    return parts


def _calls(expression: str) -> list[str]:
    return [name for name in re.findall(r"([\w:]+)\s*\(", expression)
            if name.split("::")[-1] not in _PURE_CALLS and name not in {"static_cast", "reinterpret_cast"}]


def _ignored_failure(disjunct: str):
    """The disjunct with its call kept and its outcome ignored, or None."""
    d = disjunct.strip()
    m = re.fullmatch(r"!\s*(.+)", d) or re.fullmatch(r"(.+?)\s*(?:<\s*0|==\s*-1|==\s*nullptr)", d)
    if m is None:
        return None
    return f"({m.group(1).strip()}, false)"


def _error_check(text, mask, file):
    for m in re.finditer(r"\bif\s*\(", mask):
        open_paren = m.end() - 1
        close_paren = matching(mask, open_paren, "(", ")")
        rest = re.match(r"\s*\{", mask[close_paren:])
        if rest is None:
            continue
        open_brace = close_paren + rest.end() - 1
        close_brace = matching(mask, open_brace, "{", "}")
        if re.match(r"\s*else\b", mask[close_brace:]) or re.search(r"\belse\s*$", mask[:m.start()]):
            continue
        body = text[open_brace + 1:close_brace - 1]
        if not _ERROR_EXIT.match(code_mask(body)):
            continue
        condition_start = open_paren + 1
        condition = mask[condition_start:close_paren - 1]
        parts = _split_top(condition, "||")
        for index, (a, b) in enumerate(parts):
            disjunct = text[condition_start + a:condition_start + b]
            if _calls(disjunct):
                kept = _ignored_failure(disjunct)
                if kept is None:
                    continue
                yield condition_start + a, condition_start + b, (" " if a else "") + kept + (" " if b < len(condition) else "")
            elif len(parts) == 1:
                # The whole statement goes.
                line_start = text.rfind("\n", 0, m.start()) + 1
                start = line_start if not text[line_start:m.start()].strip() else m.start()
                end = close_brace + 1 if text[close_brace:close_brace + 1] == "\n" and start == line_start else close_brace
                yield start, end, ""
            else:
                # Drop this disjunct and its operator.
                if index + 1 < len(parts):
                    yield condition_start + a, condition_start + parts[index + 1][0], ""
                else:
                    yield condition_start + parts[index - 1][1], condition_start + b, ""


_DECLARED = re.compile(r"^\s*(?:const\s+)?[\w:<>]+[\s*&]+(\w+)(?:\[\w*\])?\s*(?:=|;|\{)")


def _statement_units(text, mask):
    """Adjacent statement units: a simple statement (maybe followed by the
    error check of what it declared), or an if-error block around a call."""
    lines = mask.splitlines(keepends=True)
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line))
    units = []
    k = 0
    while k < len(lines):
        stripped = lines[k].strip()
        indent = len(lines[k]) - len(lines[k].lstrip())
        if stripped.startswith("if (") and stripped.endswith("{"):
            try:
                close = matching(mask, offsets[k] + lines[k].index("{"), "{", "}")
            except ValueError:
                k += 1
                continue
            end_line = mask.count("\n", 0, close)
            block = text[offsets[k]:offsets[end_line + 1]]
            body = block[block.index("{") + 1:block.rindex("}")]
            if not re.search(r"\belse\b", mask[close:close + 10]) and _ERROR_EXIT.match(code_mask(body)):
                units.append((k, end_line + 1, indent, None))
                k = end_line + 1
            else:
                k += 1
            continue
        if (stripped.endswith(";") and stripped.count("(") == stripped.count(")")
                and not re.match(r"(return|for|if|while|case|break|continue|}|\w+:)\b", stripped)):
            declared = _DECLARED.match(lines[k])
            name = declared.group(1) if declared else None
            end = k + 1
            if name and end < len(lines) and lines[end].strip().startswith("if (") and re.search(rf"\b{name}\b", lines[end]):
                try:
                    close = matching(mask, offsets[end] + lines[end].index("{"), "{", "}")
                    end_line = mask.count("\n", 0, close)
                    body = text[offsets[end]:offsets[end_line + 1]]
                    body = body[body.index("{") + 1:body.rindex("}")]
                    if _ERROR_EXIT.match(code_mask(body)):
                        end = end_line + 1
                except ValueError:
                    pass
            units.append((k, end, indent, name))
            k = end
            continue
        k += 1
    return units, offsets


def _swap(text, mask, file):
    units, offsets = _statement_units(text, mask)
    for first, second in zip(units, units[1:]):
        a0, a1, indent_a, declared = first
        b0, b1, indent_b, _ = second
        if a1 != b0 or indent_a != indent_b:
            continue
        first_text = text[offsets[a0]:offsets[a1]]
        second_text = text[offsets[b0]:offsets[b1]]
        first_code, second_code = mask[offsets[a0]:offsets[a1]], mask[offsets[b0]:offsets[b1]]
        if not HOST_CALL.search(first_code) or not HOST_CALL.search(second_code):
            continue
        if declared and re.search(rf"\b{declared}\b", second_code):
            continue
        # Declarations in the second unit used by the first cannot be swapped either.
        if second[3] and re.search(rf"\b{second[3]}\b", first_code):
            continue
        yield offsets[a0], offsets[b1], second_text + first_text


def _line(text, mask, file, table):
    for m in re.finditer(r"\bline::(\w+)\b", mask):
        name = m.group(1)
        if name not in table:
            continue
        i = table.index(name)
        neighbour = table[i + 1] if i + 1 < len(table) else table[i - 1]
        yield m.start(1), m.end(1), neighbour


_NEGATED = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
_MOVED = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}


def _comparisons(mask):
    return re.finditer(r"(?<=\s)(==|!=|<=|>=|<|>)(?=\s)", mask)


def _flip(text, mask, file):
    for m in _comparisons(mask):
        yield m.start(), m.end(), _NEGATED[m.group(1)]


def _boundary(text, mask, file):
    for m in _comparisons(mask):
        if m.group(1) in _MOVED:
            yield m.start(), m.end(), _MOVED[m.group(1)]


def _exact(text, mask, file):
    for m in re.finditer(r"\bPy(\w+?)_Check(Exact)?\(", mask):
        replacement = f"Py{m.group(1)}_Check{'' if m.group(2) else 'Exact'}("
        yield m.start(), m.end(), replacement


def _length_once(text, mask, file):
    pattern = re.compile(r"for \(Py_ssize_t (\w+) = ([^;]+); ([^;]*)\b(PyList_GET_SIZE|PyTuple_GET_SIZE)\(")
    for m in pattern.finditer(mask):
        size_open = m.end() - 1
        size_close = matching(mask, size_open, "(", ")")
        variable = m.group(1)
        header_end = mask.index(";", size_close)
        size_call = text[m.start(4):size_close]
        head = f"for (Py_ssize_t {variable} = {m.group(2)}, {variable}_count = {size_call}; "
        condition = text[m.start(3):m.start(4)] + f"{variable}_count" + text[size_close:header_end]
        yield m.start(), header_end, head + condition


def _message_texts(text, mask, file):
    """Literals that are messages: the header's message table and traceback
    names, and literals handed straight to an exception."""
    spans = []
    if file == HEADER:
        start = text.index("namespace message {")
        end = text.index("}  // namespace message")
        for a, b in string_literals(text, mask):
            if start < a < end:
                spans.append((a, b))
        for name in ("kRefreshTracebackName", "kInitTracebackName"):
            i = text.index(name)
            a = text.index('"', i) + 1
            spans.append((a, text.index('"', a)))
    for m in re.finditer(r"\b(?:PyErr_SetString|PyErr_Format|PyUnicode_FromFormat)\s*\(", mask):
        close = matching(mask, m.end() - 1, "(", ")")
        for a, b in string_literals(text, mask[:close]):
            if m.end() <= a < close:
                spans.append((a, b))
    return spans


def _message(text, mask, file):
    for a, b in _message_texts(text, mask, file):
        content = text[a:b]
        i = 0
        while i < len(content):
            if content[i] == "%":
                # Skip the conversion: flags, width, precision, length, type.
                m = re.match(r"%[-+ #0]*\d*(?:\.\d+)?(?:z|l|ll|h)?[a-zA-Z%]", content[i:])
                i += m.end() if m else 1
                continue
            if content[i].isalpha():
                yield a + i, a + i + 1, content[i].swapcase()
                break
            i += 1


def find_mutants(texts: dict[str, str]) -> list[Mutant]:
    table = line_table(texts[HEADER])
    operators = {
        "release": _release,
        "error_check": _error_check,
        "swap": _swap,
        "line": lambda t, m, f: _line(t, m, f, table),
        "flip": _flip,
        "boundary": _boundary,
        "exact": _exact,
        "length_once": _length_once,
        "message": _message,
    }
    mutants = []
    for file in SOURCES:
        text = texts[file]
        mask = code_mask(text)
        seen: dict[str, int] = {}
        for operator, make in operators.items():
            for start, end, replacement in make(text, mask, file):
                original = text[start:end]
                if original == replacement:
                    continue
                mutant = Mutant(file, operator, start, end, replacement, original)
                # Context: the changed lines and the nearest non-blank line on each side.
                first = text.count("\n", 0, start)
                last = text.count("\n", 0, end)
                all_lines = text.splitlines()
                before = next((all_lines[i].strip() for i in range(first - 1, -1, -1) if all_lines[i].strip()), "")
                after = next((all_lines[i].strip() for i in range(last + 1, len(all_lines)) if all_lines[i].strip()), "")
                changed = " / ".join(line.strip() for line in all_lines[first:last + 1])
                mutant.context = f"{before} | {changed} | {after}"
                key = "\0".join([file, operator, original, replacement, mutant.context])
                ordinal = seen.get(key, 0)
                seen[key] = ordinal + 1
                digest = hashlib.sha1(f"{key}\0{ordinal}".encode()).hexdigest()[:10]
                mutant.id = f"{Path(file).stem}:{operator}:{digest}"
                mutants.append(mutant)
    mutants.sort(key=lambda m: m.id)
    return mutants


def draw(pool: list[Mutant], size: int, seed: int) -> list[Mutant]:
    """A seeded sample: a few of every operator (the rare ones would
    otherwise be missed), the rest drawn from all that remain."""
    generator = random.Random(seed)
    chosen = []
    for operator in OPERATORS:
        of_operator = [m for m in pool if m.operator == operator]
        chosen += generator.sample(of_operator, min(len(of_operator), MIN_PER_OPERATOR, size - len(chosen)))
    rest = [m for m in pool if m not in chosen]
    chosen += generator.sample(rest, size - len(chosen))
    return sorted(chosen, key=lambda m: m.id)


def read_equivalent() -> dict[str, str]:
    listed = {}
    if EQUIVALENT_FILE.exists():
        for line in EQUIVALENT_FILE.read_text().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            mutant_id, _, reason = line.partition(" ")
            listed[mutant_id] = reason.strip()
    return listed


# ---------------------------------------------------------------------------
# Building and testing


def copy_tree(source: Path, destination: Path) -> None:
    def ignore(directory, names):
        skipped = {n for n in names if n in IGNORED or n.endswith((".pyc", ".out"))}
        if Path(directory).resolve() == (source / "src" / "gui").resolve():
            skipped |= {n for n in names if n.endswith(".so")}
        return skipped
    shutil.copytree(source, destination, symlinks=True, ignore=ignore)


class Base:
    """The unmutated tree, configured and built once; mutants reuse its
    compile and link commands and the objects of the sources they keep."""

    def __init__(self, root: Path):
        self.root = root
        self.build = root / "build" / "release"

    def prepare(self) -> None:
        if self.root.exists():
            shutil.rmtree(self.root)
        # The snapshot every mutant is copied from: the checkout may change
        # while the run goes on.
        copy_tree(CHECKOUT, self.root)
        run_checked(["meson", "setup", str(self.build), "-Dwerror=true"], cwd=self.root)
        run_checked(["ninja", "-C", str(self.build)], cwd=self.root)
        entries = json.loads((self.build / "compile_commands.json").read_text())
        self.compile = {}
        for entry in entries:
            source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            relative = os.path.relpath(source, self.root)
            if relative in SOURCES:
                # Warnings stay warnings: a mutant that merely warns is a program.
                command = [word for word in shlex.split(entry["command"]) if word != "-Werror"]
                self.compile[relative] = (command, entry["output"])
        self.library = next(p.name for p in self.build.glob(f"{LIBRARY_STEM}.*.so"))
        link = run_checked(["ninja", "-C", str(self.build), "-t", "commands", self.library],
                           cwd=self.root).stdout.strip().splitlines()[-1]
        self.link = shlex.split(link.replace(str(self.root), "@ROOT@"))

    def build_mutant(self, root: Path, changed: str, log: list[str]) -> bool:
        build = root / "build" / "release"
        objects = build / f"{self.library}.p"
        objects.mkdir(parents=True)
        recompile = list(self.compile) if changed == HEADER else [changed]
        for source, (command, output) in self.compile.items():
            if source not in recompile:
                shutil.copy2(self.build / output, build / output)
        for source in recompile:
            command, _ = self.compile[source]
            result = subprocess.run(command, cwd=build, capture_output=True, text=True)
            if result.returncode != 0:
                log.append(result.stdout + result.stderr)
                return False
        link = [word.replace("@ROOT@", str(root)) for word in self.link]
        result = subprocess.run(link, cwd=build, capture_output=True, text=True)
        if result.returncode != 0:
            log.append(result.stdout + result.stderr)
            return False
        # The build's other products: the compiled translations. Then the
        # tree's interpreter, which finds them and the library in the build
        # (tools/build_env.py, as ./dev's build step does).
        for built in self.build.glob("*.qm"):
            shutil.copy2(built, build / built.name)
        # Debian's debug interpreter with the same build, as python3.14d on
        # the stages' PATH (stage_env), where it is installed.
        makers = [[sys.executable, str(build / "env")]]
        if shutil.which("python3.14d"):
            makers.append(["python3.14d", str(build / "env-debug")])
        for python, env in makers:
            result = subprocess.run([python, str(root / "tools" / "build_env.py"), str(root), str(build), env],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit(f"mutate: the interpreter {env} could not be made:\n{result.stderr}")
        return True


def run_checked(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"mutate: {' '.join(map(str, command))} failed:\n{result.stdout}{result.stderr}")
    return result


def test_files(root: Path, changed: str) -> list[str]:
    # Test files by name, in the layers' folders of tests/.
    paths = {p.stem: p.relative_to(root).as_posix() for p in (root / "tests").rglob("test_*.py")}
    everything = sorted(paths)
    first = [t for t in FIRST_TESTS[changed] if t in everything]
    last = [t for t in LAST_TESTS if t in everything and t not in first]
    middle = [t for t in everything if t not in first and t not in last]
    return [paths[t] for t in first + middle + last]


# Process groups of the stages running now, ended when the run is stopped.
RUNNING: set[int] = set()
RUNNING_LOCK = threading.Lock()


def stop_running(signum, frame):
    with RUNNING_LOCK:
        for pid in RUNNING:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    os._exit(128 + signum)


def run_limited(command, cwd, env, timeout) -> tuple[str, str]:
    """Runs a stage in its own process group; a timeout kills the group.
    Returns (outcome, output) with outcome "passed", "failed", "crashed" or
    "timeout"."""
    started = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    with RUNNING_LOCK:
        RUNNING.add(started.pid)
    try:
        output, _ = started.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(started.pid, signal.SIGKILL)
        output, _ = started.communicate()
        return "timeout", output
    finally:
        with RUNNING_LOCK:
            RUNNING.discard(started.pid)
    if started.returncode == 0:
        return "passed", output
    # pytest: 1 tests failed, 2 interrupted (-x), 3 internal error, 4 usage;
    # a signal or a sanitizer abort shows as a negative or unusual code.
    if started.returncode in (1, 2):
        return "failed", output
    return "crashed", output


def xdist_workers(workers: int) -> list[str]:
    """pytest's options for a suite in that many pytest-xdist workers; none
    (one test at a time, in order) for one."""
    return ["-n", str(workers), "--dist", "worksteal"] if workers > 1 else []


def share_of_cores(jobs: int) -> int:
    """pytest-xdist workers per suite when JOBS suites run at a time: the
    cores this process may use, shared out; 1 (in order, which lets -x stop
    at the likeliest killer first) when there are no more cores than jobs."""
    return max(1, len(os.sched_getaffinity(0)) // max(1, jobs))


def first_failure(output: str) -> str:
    for line in output.splitlines():
        if line.startswith(("FAILED ", "ERROR ")):
            return line[:300]
    tail = [line for line in output.splitlines() if line.strip()][-3:]
    return " / ".join(tail)[:300]


@dataclass
class Outcome:
    id: str
    status: str           # killed, survived, not_compiled, equivalent
    stage: str = ""       # plain, debug-interpreter, sanitize (what killed it)
    how: str = ""         # failed, crashed, timeout
    detail: str = ""
    seconds: float = 0.0
    stages: dict = field(default_factory=dict)


def stage_env(root: Path) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(root)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["PLOT_LANGUAGE_BUILD"] = str(root / "build" / "release")
    env["PATH"] = os.pathsep.join([str(root / "build" / "release" / "env" / "bin"),
                                   str(root / "build" / "release" / "env-debug" / "bin"), env.get("PATH", "")])
    env.pop("PYTEST_ADDOPTS", None)
    return env


def test_mutant(mutant: Mutant, texts, base: Base, options) -> Outcome:
    """Builds the mutant in its own tree and runs the plain suite on it."""
    started = time.monotonic()
    root = mutant_root(mutant)
    if root.exists():
        shutil.rmtree(root)
    copy_tree(base.root, root)
    (root / mutant.file).write_text(mutant.apply(texts[mutant.file]))
    log: list[str] = []
    outcome = Outcome(mutant.id, "survived")
    if not base.build_mutant(root, mutant.file, log):
        outcome.status = "not_compiled"
        outcome.detail = first_error(log[-1]) if log else ""
    else:
        (root / ".tmp").mkdir()
        # The tree's own interpreter (first on the stage's PATH).
        command = ["python", "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                   f"--basetemp={root}/.tmp/plain", *xdist_workers(options.plain_jobs),
                   *test_files(root, mutant.file)]
        if not options.variants_only:
            run_stage(outcome, "plain", command, root, options.timeout)
    outcome.seconds = round(time.monotonic() - started, 1)
    if mutant.operator == "baseline":
        if outcome.status == "survived":
            shutil.rmtree(root, ignore_errors=True)
    elif outcome.status != "survived" and not options.keep:
        shutil.rmtree(root, ignore_errors=True)
    return outcome


def test_variants(mutant: Mutant, outcome: Outcome, options) -> Outcome:
    """The suites CI runs after the plain one, on a plain survivor's tree:
    the debug interpreter's, then the sanitizers'."""
    started = time.monotonic()
    root = mutant_root(mutant)
    ordered = test_files(root, mutant.file)
    stages = [
        ("debug-interpreter", ["bash", "tools/in-env.sh", "test", "--debug-interpreter", "-x", "-q",
                               f"--jobs={options.variant_jobs}", f"--basetemp={root}/.tmp/debug", *ordered],
         options.timeout * 2),
        ("sanitize", ["bash", "tools/in-env.sh", "test", "--sanitize", "-x", "-q",
                      f"--jobs={options.variant_jobs}", f"--basetemp={root}/.tmp/asan", *ordered],
         options.timeout * 4),
    ]
    for stage, command, timeout in stages:
        if run_stage(outcome, stage, command, root, timeout):
            break
    outcome.seconds = round(outcome.seconds + time.monotonic() - started, 1)
    if outcome.status != "survived" and not options.keep:
        shutil.rmtree(root, ignore_errors=True)
    return outcome


def mutant_root(mutant: Mutant) -> Path:
    return WORK / "mutants" / mutant.id.replace(":", "-")


def run_stage(outcome: Outcome, stage: str, command, root: Path, timeout) -> bool:
    """Runs one suite; True when it killed the mutant."""
    stage_started = time.monotonic()
    how, output = run_limited(command, root, stage_env(root), timeout)
    outcome.stages[stage] = round(time.monotonic() - stage_started, 1)
    (root / f".{stage}.log").write_text(output)
    if how == "passed":
        return False
    outcome.status = "killed"
    outcome.stage = stage
    outcome.how = how
    outcome.detail = first_failure(output)
    return True


def first_error(log: str) -> str:
    for line in log.splitlines():
        if "error:" in line:
            return re.sub(r"\x1b\[[0-9;]*[mK]", "", line)[:300]
    return log[-300:]


# ---------------------------------------------------------------------------
# The report


def report(run: dict, equivalent: dict[str, str]) -> str:
    """The report of a run (as written to report.json). Survivors that the
    list of equivalent mutants names now are counted as equivalent."""
    outcomes = []
    for record in run["outcomes"]:
        record = dict(record)
        if record["status"] == "survived" and record["id"] in equivalent:
            record["status"] = "equivalent"
            record["listed_after"] = True
        outcomes.append(record)
    keys = ("sampled", "not_compiled", "equivalent", "killed", "survived")
    rows = {}
    for record in outcomes:
        row = rows.setdefault(record["operator"], dict.fromkeys(keys, 0))
        row["sampled"] += 1
        row[record["status"]] += 1
    total = {key: sum(row[key] for row in rows.values()) for key in keys}

    def rate(row):
        judged = row["killed"] + row["survived"]
        return f"{100 * row['killed'] / judged:5.1f} %" if judged else "    -  "

    out = [f"mutation run: seed {run['seed']}, {total['sampled']} mutants sampled of {run['found']}, "
           f"{run['jobs']} jobs, {run['minutes']:.1f} min"
           + ("" if run["variants"] else ", plain suite only"), ""]
    out.append(f"{'operator':<13}{'sampled':>8}{'no build':>9}{'equiv.':>8}{'killed':>8}{'survived':>9}  kill rate")
    for op in [*OPERATORS, "total"]:
        r = total if op == "total" else rows.get(op)
        if r:
            out.append(f"{op:<13}{r['sampled']:>8}{r['not_compiled']:>9}{r['equivalent']:>8}"
                       f"{r['killed']:>8}{r['survived']:>9}  {rate(r)}")
    stages = {}
    for record in outcomes:
        if record["status"] == "killed":
            stages[record["stage"]] = stages.get(record["stage"], 0) + 1
    out.append("")
    out.append("killed by: " + ", ".join(f"{stage} {count}" for stage, count in stages.items()))
    survivors = [r for r in outcomes if r["status"] == "survived"]
    out.append("")
    out.append(f"survivors: {len(survivors)}" + ("" if survivors else " (none)"))
    for record in survivors:
        out.append("")
        out.append(f"--- {record['id']}  [{OPERATORS[record['operator']]}]")
        out.append(record["diff"].rstrip())
    listed = [r for r in outcomes if r["status"] == "equivalent"]
    if listed:
        out.append("")
        out.append("equivalent (listed; * listed after this run tested it):")
        for record in listed:
            mark = "*" if record.get("listed_after") else " "
            out.append(f" {mark}{record['id']}  {equivalent.get(record['id'], record.get('detail', ''))}")
    return "\n".join(out) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="./dev mutate", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=10, help="seed of the sample (default 10)")
    parser.add_argument("--sample", type=int, default=200, help="number of mutants to test (default 200; 0: all)")
    parser.add_argument("--jobs", type=int, default=8, help="mutants tested at a time (default 8)")
    parser.add_argument("--test-jobs", type=int, default=0,
                        help="pytest-xdist workers of each mutant's suite (default: the cores shared out "
                             "among the mutants tested at a time; 1: one test at a time)")
    parser.add_argument("--timeout", type=int, default=600,
                        help="seconds for the plain suite (the debug-interpreter run gets twice, "
                             "the sanitizer run four times as long; default 600)")
    parser.add_argument("--plain-only", dest="variants", action="store_false",
                        help="do not retry survivors under the debug interpreter and the sanitizers")
    parser.add_argument("--only", nargs="+", metavar="ID", help="test these mutants (ids or prefixes) instead of a sample")
    parser.add_argument("--operator", action="append", choices=sorted(OPERATORS), help="sample only these operators")
    parser.add_argument("--list", action="store_true", help="list the sampled mutants with their diffs and stop")
    parser.add_argument("--include-equivalent", action="store_true", help="also run the mutants listed as equivalent")
    parser.add_argument("--keep", action="store_true", help="keep the trees of killed mutants too")
    parser.add_argument("--work", default="build/mutate",
                        help="folder of the trees and the report, relative to the checkout (default build/mutate)")
    parser.add_argument("--no-baseline", dest="baseline", action="store_false",
                        help="do not run the plain suite on the unmutated tree alongside the mutants")
    parser.add_argument("--variants-only", action="store_true",
                        help="skip the plain suite (for mutants known to survive it): CI's other suites only")
    parser.add_argument("--report-only", action="store_true",
                        help="print the last run's report again, with the list of equivalent mutants as it is now")
    options = parser.parse_args(argv)
    options.plain_jobs = options.test_jobs or share_of_cores(options.jobs)
    options.variant_jobs = options.plain_jobs
    global WORK
    WORK = CHECKOUT / options.work

    if options.report_only:
        path = WORK / "report.json"
        print(report(json.loads(path.read_text()), read_equivalent()), end="")
        return 0
    texts = {file: (CHECKOUT / file).read_text() for file in SOURCES}
    mutants = find_mutants(texts)
    by_id = {m.id: m for m in mutants}
    equivalent = read_equivalent()
    stale = sorted(set(equivalent) - set(by_id))
    if stale:
        print(f"mutate: {len(stale)} listed equivalent mutants no longer exist: {' '.join(stale)}", file=sys.stderr)

    if options.only:
        chosen = [m for m in mutants if any(m.id == p or m.id.startswith(p) for p in options.only)]
    else:
        pool = [m for m in mutants if not options.operator or m.operator in options.operator]
        size = len(pool) if options.sample <= 0 else min(options.sample, len(pool))
        chosen = draw(pool, size, options.seed)

    if options.list:
        counts = {}
        for m in mutants:
            counts[m.operator] = counts.get(m.operator, 0) + 1
        print("mutants found: " + ", ".join(f"{op} {counts.get(op, 0)}" for op in OPERATORS) + f"; total {len(mutants)}")
        for m in chosen:
            print(f"\n--- {m.id}" + ("  (listed equivalent)" if m.id in equivalent else ""))
            print(m.diff(texts[m.file]).rstrip())
        return 0

    signal.signal(signal.SIGTERM, stop_running)
    signal.signal(signal.SIGINT, stop_running)
    WORK.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(WORK / "mutants", ignore_errors=True)
    started = time.monotonic()
    print(f"mutate: {len(mutants)} mutants found, testing {len(chosen)} with {options.jobs} jobs", flush=True)
    base = Base(WORK / "base")
    base.prepare()

    outcomes: list[Outcome] = []
    to_run = []
    for m in chosen:
        if m.id in equivalent and not options.include_equivalent:
            outcomes.append(Outcome(m.id, "equivalent", detail=equivalent[m.id]))
        else:
            to_run.append(m)
    lock = threading.Lock()
    progress = {"done": 0}

    def show(outcome, total):
        with lock:
            progress["done"] += 1
            where = f" by {outcome.stage} ({outcome.how})" if outcome.status == "killed" else ""
            print(f"[{progress['done']}/{total}] {outcome.id}: {outcome.status}{where} in {outcome.seconds:.0f} s"
                  + (f"  {outcome.detail}" if outcome.detail else ""), flush=True)
        return outcome

    # First the plain suite on every mutant, so that the cheap kills come
    # first; then CI's other suites on the plain suite's survivors. The
    # unmutated tree runs the plain suite alongside: if it fails, no kill
    # means anything.
    unchanged = Mutant(HEADER, "baseline", 0, 0, "", "", id="baseline:unchanged:0")
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        baseline = pool.submit(test_mutant, unchanged, texts, base, options) if options.baseline else None
        plain = list(pool.map(lambda m: show(test_mutant(m, texts, base, options), len(to_run)), to_run))
        if baseline is not None and baseline.result().status != "survived":
            outcome = baseline.result()
            sys.exit(f"mutate: the unmutated tree fails the plain suite ({outcome.status}: {outcome.detail}); "
                     f"see {mutant_root(unchanged)}: no result of this run means anything")
    plain_survivors = [o for o in plain if o.status == "survived"]
    print(f"mutate: plain suite done in {(time.monotonic() - started) / 60:.1f} min; "
          f"{len(plain_survivors)} survivors", flush=True)
    if options.variants and plain_survivors:
        progress["done"] = 0
        # Fewer survivors than jobs leave cores to their suites' workers.
        options.variant_jobs = options.test_jobs or share_of_cores(min(options.jobs, len(plain_survivors)))
        with ThreadPoolExecutor(max_workers=options.jobs) as pool:
            list(pool.map(lambda o: show(test_variants(by_id[o.id], o, options), len(plain_survivors)),
                          plain_survivors))
    outcomes += plain

    outcomes.sort(key=lambda o: o.id)
    elapsed = time.monotonic() - started
    run = {
        "seed": options.seed, "sample": len(chosen), "found": len(mutants), "jobs": options.jobs,
        "minutes": round(elapsed / 60, 1), "variants": options.variants,
        "outcomes": [o.__dict__ | {"operator": by_id[o.id].operator, "diff": by_id[o.id].diff(texts[by_id[o.id].file])}
                     for o in outcomes],
    }
    (WORK / "report.json").write_text(json.dumps(run, indent=1))
    text = report(run, equivalent)
    (WORK / "report.txt").write_text(text)
    print()
    print(text, end="")
    print(f"report written to {WORK / 'report.txt'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
