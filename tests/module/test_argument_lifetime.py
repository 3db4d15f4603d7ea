"""The call owns its arguments: a caller may drop its last reference to any
of them while host code runs, as it may while a Python function runs.

Each case runs in a child interpreter under the debug allocator
(tests/module/lifetime_child.py), where a freed object is overwritten at once, so a
read through a pointer that outlived its object crashes or misbehaves there
and then. The sanitizer run keeps its own allocator setting (ASan checks
every read).
"""

from __future__ import annotations

import os

import pytest

from child import CHECKOUT, last_report, probe, run_file

CHILD = os.path.join(CHECKOUT, "tests", "module", "lifetime_child.py")

# The host steps of one call in order; each argument is last used in the
# step named for it. Cells at or after that step find the argument already
# done with: they guard that it stays so.
STEPS = ["keyword-eq", "getter", "redraw", "zip-iterator", "first-pass-setter",
         "second-pass-setter", "toggle-walk", "hook", "repaint"]
LAST_USE = {"tab": "hook", "plot": "repaint", "redraw": "redraw"}
ROUTES = ["vectorcall", "vectorcall-keywords", "call-slot", "call-slot-keywords"]


def child_env():
    return {} if "PYTHONMALLOC" in os.environ else {"PYTHONMALLOC": "debug"}


def cells():
    for route in ROUTES:
        for step in STEPS:
            if step == "keyword-eq" and not route.endswith("keywords"):
                continue
            for argument, last in LAST_USE.items():
                role = "guard" if STEPS.index(step) >= STEPS.index(last) else "in-use"
                yield pytest.param(route, step, argument, id=f"{route}-{step}-{argument}-{role}")


@pytest.mark.parametrize("route, step, argument", list(cells()))
def test_call_survives_the_caller_dropping_an_argument(route, step, argument):
    run = run_file(CHILD, route, step, argument, env=child_env(), timeout=300)
    facts = last_report(run, f"{route} {step} {argument}: ")
    assert facts["fired"] == [step]
    # The call went on as if nothing had happened: the view and the line put
    # back, the toggles rebuilt, the repaint asked for.
    assert facts["result"] == "None"
    assert facts["events"] == ["redraw", {"trace": "shown"}, "repaint"]
    assert (facts["xlim"], facts["autox"], facts["visible"]) == ([0.0, 1.0], False, False)
    # And the argument went once the call was over: its reference was given
    # back.
    assert facts["released"]


@pytest.mark.parametrize("attribute, kind", [("__defaults__", "tuple"), ("__kwdefaults__", "dict")])
def test_assigned_value_survives_the_caller_dropping_it_during_the_warning(attribute, kind):
    # The assignment warns before it stores; the warning's host code (here
    # showwarning) is where the caller lets go of the value.
    facts = probe(f"""
        import functools, gc, warnings
        from tests.module.child import report, use_stand_in_hosts
        use_stand_in_hosts()
        from src.gui.plot_language import refresh_cached_plot as f

        class Value({kind}):
            pass

        holder = {{}}

        def showwarning(*args, **kwargs):
            holder["partial"].__setstate__((len, (), {{}}, None))
            gc.collect()

        warnings.simplefilter("always")
        warnings.showwarning = showwarning
        value = Value({{"x": 1}}) if {kind!r} == "dict" else Value((1, 2))
        holder["partial"] = functools.partial(setattr, f, {attribute!r}, value)
        del value
        holder["partial"]()
        stored = getattr(f, {attribute!r})
        report(type=type(stored).__name__, value=repr({kind}(stored)))
    """, env=child_env(), timeout=300)
    assert facts == {"type": "Value", "value": "{'x': 1}" if kind == "dict" else "(1, 2)"}


def test_create_step_survives_the_caller_dropping_the_spec():
    # The create step reads the spec's attributes, host code during which a
    # caller of _imp.create_dynamic may drop the spec.
    facts = probe("""
        import _imp, functools, gc, importlib.util
        from tests.module.child import report, use_stand_in_hosts
        use_stand_in_hosts()
        found = importlib.util.find_spec("src.gui.plot_language")
        holder = {}

        class Spec:
            name, origin, parent = found.name, found.origin, found.parent
            submodule_search_locations = None

            @property
            def loader(self):
                holder["partial"].__setstate__((len, (), {}, None))
                gc.collect()
                return found.loader

        holder["partial"] = functools.partial(_imp.create_dynamic, Spec())
        module = holder["partial"]()
        report(name=module.__name__, file=module.__file__ == found.origin, package=module.__package__)
    """, env=child_env(), timeout=300)
    assert facts == {"name": "src.gui.plot_language", "file": True, "package": "src.gui"}
