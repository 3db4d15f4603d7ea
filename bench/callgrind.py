"""Instruction counts of the stub cases under callgrind."""

from __future__ import annotations

import gc
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from hosts import BENCH, IMPLS, Stub, load_implementations, stub_hosts
from timing import make_loop

# The floor's marker function; callgrind dumps a profile part before each call.
MARK = "plot_language_bench_mark"


# 0x0 (no axes) shows the fixed cost of a call, also with keywords and as a
# method; the others the cost per axes and per line.
CALLGRIND_CASES = [(0, 0), (1, 1), (4, 8), (16, 64), (1, 10000)]
CALL_STYLES = ("keyword", "method")


def callgrind_iterations(n_axes, n_lines):
    estimate = 1500 + 700 * n_axes + 250 * n_axes * n_lines
    return max(4, 20_000_000 // estimate)


def callgrind_child(plan_path):
    """Runs under callgrind: each floor.mark() ends a profile part (--dump-before).

    The plan lists the label of every part in order: a (case, implementation,
    iterations) triple for a measured loop, None for what lies between.
    """
    impls, floor = load_implementations()
    styles = ("positional", *CALL_STYLES)
    loop = {(name, style): make_loop(style) for name in IMPLS for style in styles}
    empty = make_loop("empty")
    labels = []
    current = [None]  # the part under way: start-up

    def mark(next_label):
        labels.append(current[0])
        floor.mark()
        current[0] = next_label

    # (case, hosts of each implementation, call style, iterations)
    plan = []
    for n_axes, n_lines in CALLGRIND_CASES:
        for toggles in (False, True):
            case = f"{n_axes}x{n_lines}" + (" toggles" if toggles else "")
            hosts = stub_hosts(n_axes, n_lines, toggles)
            plan.append((case, dict.fromkeys(IMPLS, hosts), "positional", callgrind_iterations(n_axes, n_lines)))
    plan.append(("0x0 keyword", dict.fromkeys(IMPLS, stub_hosts(0, 0, False)), "keyword",
                 callgrind_iterations(0, 0)))
    plan.append(("0x0 method", {name: stub_hosts(0, 0, False, tab_class=type("Tab", (Stub,), {"refresh": fn}))
                                for name, fn in impls.items()}, "method", callgrind_iterations(0, 0)))
    gc.disable()
    for case, hosts, style, n in plan:
        for name in IMPLS:
            loop[(name, style)](impls[name], *hosts[name], 3)
        gc.collect()
        for name in ("empty", *IMPLS):
            mark([case, name, n])
            if name == "empty":
                empty(None, None, None, None, n)
            else:
                loop[(name, style)](impls[name], *hosts[name], n)
            mark(None)
    gc.enable()
    Path(plan_path).write_text(json.dumps(labels))


def part_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


_COMPRESSED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def function_costs(path):
    """Self cost per function of one profile part: {(function, object): Ir}.

    Read from callgrind's own format: cost lines under ``fn=`` are the
    function's own, except the line after ``calls=``, which is the inclusive
    cost of that call. Recursion suffixes ('2) are merged.
    """
    names = {"ob": {}, "fn": {}}

    def name(kind, value):
        match = _COMPRESSED.match(value)
        if not match:
            return value
        key, text = match.groups()
        if text is not None:
            names[kind][key] = text
        return names[kind].get(key, value)

    costs = {}
    obj = function = ""
    skip_next = False
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    key = (function, obj)
                    costs[key] = costs.get(key, 0) + int(fields[1])
                continue
            if line.startswith("ob="):
                obj = Path(name("ob", line[3:])).name
            elif line.startswith("fn="):
                function = re.sub(r"'\d+$", "", name("fn", line[3:]))
            elif line.startswith("cob="):
                name("ob", line[4:])
            elif line.startswith("cfn="):
                name("fn", line[4:])
            elif line.startswith("calls="):
                skip_next = True
    return costs


def run_callgrind(breakdown=True):
    """Counts the stub cases once; returns what report.format_callgrind() lays out.

    The per-function breakdowns are read only when breakdown is true.
    """
    if shutil.which("valgrind") is None:
        sys.exit("run.py: valgrind is needed for --callgrind")
    with tempfile.TemporaryDirectory(prefix="plot-language-callgrind-") as tmp:
        out = Path(tmp) / "cg.out"
        plan = Path(tmp) / "plan.json"
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--dump-before={MARK}",
                   "--dump-instr=no", sys.executable, str(BENCH / "run.py"), "--callgrind-child", str(plan)]
        print("running the stub cases under callgrind (a few minutes)...", flush=True)
        proc = subprocess.run(command, capture_output=True, text=True, check=False)
        if proc.returncode != 0 or not plan.exists():
            sys.stderr.write(proc.stderr[-4000:])
            sys.exit("run.py: the callgrind run failed")
        labels = json.loads(plan.read_text())
        parts = sorted(Path(tmp).glob("cg.out.*"), key=lambda p: int(p.name.rsplit(".", 1)[1]))
        if len(parts) < len(labels):
            sys.exit(f"run.py: expected {len(labels)} profile parts, found {len(parts)}")
        totals = {}
        files = {}
        for label, path in zip(labels, parts, strict=False):
            if label is None:
                continue
            case, name, n = label
            totals[(case, name)] = (part_total(path), n)
            files[(case, name)] = path
        cases = list(dict.fromkeys(case for case, _name in totals))
        per_call = {}
        for case in cases:
            empty_ir, n = totals[(case, "empty")]
            for name in IMPLS:
                ir, n = totals[(case, name)]
                per_call[(case, name)] = (ir - empty_ir) / n
        breakdown_cases = [c for c in ("0x0", "0x0 keyword", "1x1", "4x8 toggles", "1x10000", "1x10000 toggles")
                           if breakdown and c in cases]
        breakdowns = {}
        for case in breakdown_cases:
            n = totals[(case, "module")][1]
            module_costs = function_costs(files[(case, "module")])
            floor_costs = function_costs(files[(case, "floor")])
            breakdowns[case] = (n, module_costs, floor_costs)
        return cases, per_call, breakdowns
