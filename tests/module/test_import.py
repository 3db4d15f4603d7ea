"""Import of src.gui.plot_language: namespace, create and exec steps, failures.

The module loads once per process and keeps process-wide state, so every test
here runs its scenario in a fresh interpreter and reads back a JSON report.
"""

from __future__ import annotations

import pytest

import child

MODULE = "src.gui.plot_language"
HOST = "src.gui.widgets.plot_canvas"

# The names every scenario here uses.
PRELUDE = """
import importlib, sys, types
from tests.module.child import attempt, report
"""


def probe(code, **kwargs):
    """Runs PRELUDE + code in a fresh interpreter; returns its report."""
    return child.probe(code, prelude=PRELUDE, **kwargs)


def test_fresh_namespace_holds_exactly_the_module_names():
    facts = probe("""
        import builtins, collections.abc
        m, error = attempt()
        import PySide6.QtWidgets
        import src.gui.widgets.plot_canvas as host
        ns = vars(m)
        spec = m.__spec__
        report(
            error=error,
            keys=list(ns),
            name=ns["__name__"],
            doc=ns["__doc__"],
            package=ns["__package__"],
            file_is_origin=ns["__file__"] == spec.origin,
            loader_is_spec_loader=ns["__loader__"] is spec.loader,
            builtins_is_module=ns["__builtins__"] is builtins,
            test_value=repr(ns["__test__"]),
            test_type=type(ns["__test__"]).__name__,
            callable_bound=ns["Callable"] is collections.abc.Callable,
            qwidget_bound=ns["QWidget"] is PySide6.QtWidgets.QWidget,
            plot_widget_bound=ns["PlotWidget"] is host.PlotWidget,
            function_globals=ns["refresh_cached_plot"].__globals__ is ns,
            registered=sys.modules["src.gui.plot_language"] is m,
        )
    """)
    assert facts.pop("error") is None
    assert facts.pop("keys") == [
        # made with the module object, then the copies of the import spec
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        # the exec step, in its order
        "__builtins__", "Callable", "QWidget", "PlotWidget", "refresh_cached_plot", "__test__",
    ]
    assert facts == {
        "name": MODULE,
        "doc": "Refresh cached S-parameter plots when their display language changes.",
        "package": "src.gui",
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "builtins_is_module": True,
        "test_value": "{}",
        "test_type": "dict",
        "callable_bound": True,
        "qwidget_bound": True,
        "plot_widget_bound": True,
        "function_globals": True,
        "registered": True,
    }


def test_fresh_annotations_are_strings_in_parameter_order():
    facts = probe("""
        m, error = attempt()
        annotations = m.refresh_cached_plot.__annotations__
        report(
            error=error,
            items=list(annotations.items()),
            types=sorted({type(v).__name__ for v in annotations.values()}),
            dict_type=type(annotations).__name__,
        )
    """)
    assert facts == {
        "error": None,
        "items": [
            ["tab", "QWidget"],
            ["plot", "PlotWidget"],
            ["redraw", "Callable[[], None]"],
            ["return", "None"],
        ],
        "types": ["str"],
        "dict_type": "dict",
    }


# The create step alone, through the loader's own entry, with a stand-in spec.
# Each attribute of the stand-in is "absent" (AttributeError), "error"
# (ValueError), or the key of a value in VALUES. The loader itself reads
# `origin` once to find the library, before the create step runs.
CREATE_WITH_FAKE_SPEC = """
import _imp, importlib.util
real_origin = importlib.util.find_spec("src.gui.plot_language").origin
VALUES = {"none": None, "loader": object(), "text": "somewhere", "list": ["a", "b"]}

class FakeSpec:
    def __init__(self):
        self.reads = []
    def __getattr__(self, attr):
        self.reads.append(attr)
        if attr == "name":
            return "fake.plot_language"
        if attr == "origin" and self.reads.count("origin") == 1:
            return real_origin
        behaviour = CASE.get(attr, "absent")
        if behaviour == "absent":
            raise AttributeError(attr)
        if behaviour == "error":
            raise ValueError("no " + attr)
        return VALUES[behaviour]

def describe(ns, key):
    if key not in ns:
        return "absent"
    for label, value in VALUES.items():
        if ns[key] is value:
            return label
    return repr(ns[key])

spec = FakeSpec()
try:
    m = _imp.create_dynamic(spec)
except BaseException as error:
    report(error=[type(error).__name__, str(error)])
else:
    ns = vars(m)
    copies = [a for a in spec.reads if a in ("loader", "origin", "parent", "submodule_search_locations")]
    report(
        error=None,
        name=ns["__name__"],
        spec=describe(ns, "__spec__"),
        registered="fake.plot_language" in sys.modules,
        copy_order=copies[1:],
        **{key: describe(ns, key) for key in ("__loader__", "__file__", "__package__", "__path__")},
    )
"""

ALL_PRESENT = {"loader": "loader", "origin": "text", "parent": "text",
               "submodule_search_locations": "list"}


@pytest.mark.parametrize(
    ("case", "expected"),
    [
        pytest.param(ALL_PRESENT,
                     {"__loader__": "loader", "__file__": "text", "__package__": "text", "__path__": "list"},
                     id="all-present"),
        pytest.param({**ALL_PRESENT, "submodule_search_locations": "none"},
                     {"__loader__": "loader", "__file__": "text", "__package__": "text", "__path__": "absent"},
                     id="search-locations-none"),
        pytest.param({**ALL_PRESENT, "submodule_search_locations": "absent"},
                     {"__loader__": "loader", "__file__": "text", "__package__": "text", "__path__": "absent"},
                     id="search-locations-missing"),
        pytest.param({**ALL_PRESENT, "origin": "absent"},
                     {"__loader__": "loader", "__file__": "absent", "__package__": "text", "__path__": "list"},
                     id="origin-missing"),
        pytest.param({**ALL_PRESENT, "parent": "none"},
                     {"__loader__": "loader", "__file__": "text", "__package__": "none", "__path__": "list"},
                     id="parent-none"),
        pytest.param({**ALL_PRESENT, "loader": "none", "origin": "none"},
                     {"__loader__": "none", "__file__": "none", "__package__": "text", "__path__": "list"},
                     id="loader-and-origin-none"),
        pytest.param({},
                     {"__loader__": "none", "__file__": "absent", "__package__": "none", "__path__": "absent"},
                     id="all-missing"),
    ],
)
def test_create_step_copies_spec_attributes(case, expected):
    facts = probe(f"CASE = {case!r}\n" + CREATE_WITH_FAKE_SPEC)
    assert facts.pop("error") is None
    assert facts.pop("copy_order") == [a for a in ("loader", "origin", "parent", "submodule_search_locations")]
    assert facts == {"name": "fake.plot_language", "spec": "none", "registered": False, **expected}


@pytest.mark.parametrize("attr", ["loader", "origin", "parent", "submodule_search_locations"])
def test_create_step_fails_with_other_errors_of_spec_attributes(attr):
    facts = probe(f"CASE = {{**{ALL_PRESENT!r}, {attr!r}: 'error'}}\n" + CREATE_WITH_FAKE_SPEC)
    assert facts == {"error": ["ValueError", f"no {attr}"]}


# Blocks one module (and its submodules) with a finder that raises, noting the
# module under import at that moment, then retries without the block.
BLOCKED_THEN_RETRIED = """
class Blocker:
    under_import = []
    def find_spec(self, name, path=None, target=None):
        if name == BLOCKED or name.startswith(BLOCKED + "."):
            Blocker.under_import.append(sys.modules.get("src.gui.plot_language"))
            raise ModuleNotFoundError(f"blocked {name}", name=name)
        return None

blocker = Blocker()
sys.meta_path.insert(0, blocker)
m, error = attempt()
first = Blocker.under_import[0] if Blocker.under_import else None
failed = dict(
    error=error,
    registered=MODULE in sys.modules,
    host_imported=HOST in sys.modules,
    first_seen=first is not None,
    first_has_function=first is not None and "refresh_cached_plot" in vars(first),
)
sys.meta_path.remove(blocker)
retried, retry_error = attempt()
report(
    failed=failed,
    retry_error=retry_error,
    retry_new_module=retried is not None and retried is not first,
    retry_globals=retried is not None and retried.refresh_cached_plot.__globals__ is vars(retried),
    retry_registered=retried is not None and sys.modules.get(MODULE) is retried,
    retry_plot_widget=retried is not None and retried.PlotWidget is sys.modules[HOST].PlotWidget,
)
"""


@pytest.mark.parametrize(
    "blocked",
    [pytest.param("PySide6", id="without-pyside6"), pytest.param(HOST, id="without-host-module")],
)
def test_import_fails_without_a_dependency_and_a_retry_makes_a_new_module(blocked):
    facts = probe(f"BLOCKED = {blocked!r}\nMODULE = {MODULE!r}\nHOST = {HOST!r}\n"
              + BLOCKED_THEN_RETRIED)
    failed = facts.pop("failed")
    # The import machinery's own exception comes through unchanged.
    assert failed["error"]["type"] == "ModuleNotFoundError"
    assert failed["error"]["message"] == f"blocked {blocked}"
    assert failed["registered"] is False
    assert failed["host_imported"] is False
    assert failed["first_seen"] is True
    assert failed["first_has_function"] is False
    assert facts == {
        "retry_error": None,
        "retry_new_module": True,
        "retry_globals": True,
        "retry_registered": True,
        "retry_plot_widget": True,
    }


# A stand-in host module registered before the import; SETUP builds it.
REGISTERED_HOST = """
host = types.ModuleType("src.gui.widgets.plot_canvas")
sentinel = type("Sentinel", (), {})
SETUP
sys.modules["src.gui.widgets.plot_canvas"] = host
m, error = attempt()
report(
    error=error,
    bound=None if m is None else ("sentinel" if m.PlotWidget is sentinel else repr(m.PlotWidget)),
    has_function=m is not None and callable(m.refresh_cached_plot),
)
"""


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        pytest.param(
            "",
            {"error": {"type": "ImportError", "message": "cannot import name PlotWidget",
                       "name": None, "path": None},
             "bound": None, "has_function": False},
            id="lacks-name"),
        pytest.param(
            "sentinel = sys.modules['src.gui.widgets.plot_canvas.PlotWidget'] = types.ModuleType('fallback')",
            {"error": None, "bound": "sentinel", "has_function": True},
            id="submodule-fallback"),
        pytest.param(
            # The fallback joins the module's own name, not the registry key.
            "host.__name__ = 'elsewhere.canvas'\n"
            "sentinel = sys.modules['elsewhere.canvas.PlotWidget'] = types.ModuleType('fallback')",
            {"error": None, "bound": "sentinel", "has_function": True},
            id="fallback-by-module-name"),
        pytest.param(
            "host.PlotWidget = sentinel",
            {"error": None, "bound": "sentinel", "has_function": True},
            id="has-name"),
        pytest.param(
            "def __getattr__(name):\n    raise LookupError('no ' + name)\nhost.__getattr__ = __getattr__",
            {"error": {"type": "LookupError", "message": "no PlotWidget", "name": None, "path": None},
             "bound": None, "has_function": False},
            id="attribute-test-raises"),
        pytest.param(
            # The attribute test finds the name; the read that follows fails
            # with something other than AttributeError: ImportError all the same.
            "class Host(types.ModuleType):\n"
            "    reads = 0\n"
            "    def __getattribute__(self, name):\n"
            "        if name == 'PlotWidget':\n"
            "            Host.reads += 1\n"
            "            if Host.reads > 1:\n"
            "                raise LookupError('read again')\n"
            "            return sentinel\n"
            "        return super().__getattribute__(name)\n"
            "host = Host('src.gui.widgets.plot_canvas')",
            {"error": {"type": "ImportError", "message": "cannot import name PlotWidget",
                       "name": None, "path": None},
             "bound": None, "has_function": False},
            id="second-read-raises"),
        pytest.param(
            # Without a module name there is no submodule to look up, though
            # one is registered under the registry key.
            "del host.__name__\n"
            "sys.modules['src.gui.widgets.plot_canvas.PlotWidget'] = types.ModuleType('fallback')",
            {"error": {"type": "ImportError", "message": "cannot import name PlotWidget",
                       "name": None, "path": None},
             "bound": None, "has_function": False},
            id="nameless-module-lacks-name"),
    ],
)
def test_registered_host_module_supplies_plot_widget(setup, expected):
    facts = probe(REGISTERED_HOST.replace("SETUP", setup))
    assert facts == expected


def test_import_without_builtin_zip_fails_with_name_error():
    facts = probe("""
        import builtins
        saved = builtins.zip
        del builtins.zip
        m, error = attempt()
        registered = "src.gui.plot_language" in sys.modules
        builtins.zip = saved
        retried, retry_error = attempt()
        report(error=[error["type"], error["message"]] if error else None,
               registered=registered, retry_error=retry_error)
    """)
    assert facts == {
        "error": ["NameError", "name 'zip' is not defined"],
        "registered": False,
        "retry_error": None,
    }


def test_reimport_and_reload_give_the_same_objects_without_running_again():
    facts = probe("""
        m, _ = attempt()
        f = m.refresh_cached_plot
        keys = set(vars(m))
        plot_widget = m.PlotWidget
        # A second run of the exec step would fail to import PlotWidget now.
        sys.modules["src.gui.widgets.plot_canvas"] = types.ModuleType("src.gui.widgets.plot_canvas")
        del sys.modules["src.gui.plot_language"]
        again, error = attempt()
        reloaded = importlib.reload(m)
        report(
            error=error,
            same_module=again is m,
            same_function=again.refresh_cached_plot is f,
            reload_same_module=reloaded is m,
            reload_same_function=reloaded.refresh_cached_plot is f,
            plot_widget_kept=m.PlotWidget is plot_widget,
            keys_kept=set(vars(m)) == keys,
            registered=sys.modules["src.gui.plot_language"] is m,
        )
    """)
    assert facts == {
        "error": None,
        "same_module": True,
        "same_function": True,
        "reload_same_module": True,
        "reload_same_function": True,
        "plot_widget_kept": True,
        "keys_kept": True,
        "registered": True,
    }


# Loads the library under a name that also ends in plot_language.
LOAD_ELSEWHERE = """
import importlib.machinery, importlib.util

def load_elsewhere():
    path = importlib.util.find_spec("src.gui.plot_language").origin
    loader = importlib.machinery.ExtensionFileLoader("elsewhere.plot_language", path)
    spec = importlib.util.spec_from_file_location("elsewhere.plot_language", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
"""


def test_library_loaded_under_another_name_gives_the_held_module():
    facts = probe(LOAD_ELSEWHERE + """
m, error = attempt()
other = load_elsewhere()
report(error=error, same=other is m, function_kept=other.refresh_cached_plot is m.refresh_cached_plot)
""")
    assert facts == {"error": None, "same": True, "function_kept": True}


def test_library_loaded_first_under_another_name_registers_the_module():
    facts = probe(LOAD_ELSEWHERE + """
other = load_elsewhere()
registered = sys.modules.get("src.gui.plot_language") is other
m, error = attempt()
report(
    registered=registered,
    error=error,
    same=m is other,
    name=other.__name__,
    function_module=other.refresh_cached_plot.__module__,
    globals_kept=other.refresh_cached_plot.__globals__ is vars(other),
)
""")
    assert facts == {
        "registered": True,
        "error": None,
        "same": True,
        "name": "elsewhere.plot_language",
        "function_module": MODULE,
        "globals_kept": True,
    }


def test_import_with_warnings_as_errors_succeeds_without_a_warning():
    result = child.run("import src.gui.plot_language", args=("-W", "error"))
    assert (result.returncode, result.stderr) == (0, "")
    facts = probe("""
        import warnings
        import PySide6.QtWidgets, src.gui.widgets.plot_canvas  # their own warnings are not ours
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m, error = attempt()
        report(error=error, warnings=[f"{w.category.__name__}: {w.message}" for w in caught])
    """)
    assert facts == {"error": None, "warnings": []}


# The exec step run by hand, as a host can: no sys.modules entry beforehand,
# so the exec step makes one. The host module is missing, so it fails at
# line 7; ENTRY says what the host does to that entry meanwhile.
EXEC_BY_HAND_FAILS = """
import importlib.util, traceback
spec = importlib.util.find_spec(MODULE)
module = importlib.util.module_from_spec(spec)
other = types.ModuleType(MODULE)

class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == HOST:
            if ENTRY == "replaced":
                sys.modules[MODULE] = other
            elif ENTRY == "removed":
                del sys.modules[MODULE]
            raise ModuleNotFoundError(f"blocked {name}")

sys.meta_path.insert(0, blocker := Blocker())
try:
    spec.loader.exec_module(module)
except ModuleNotFoundError as error:
    line = [e.lineno for e in traceback.extract_tb(error.__traceback__) if e.name.startswith("init ")]
entry = sys.modules.get(MODULE)
sys.meta_path.remove(blocker)
sys.modules.pop(MODULE, None)
retried, retry_error = attempt()
report(
    line=line,
    entry="none" if entry is None else "other" if entry is other else "failed module",
    retry_error=retry_error,
    retry_works=retried is not None and retried is not module and callable(retried.refresh_cached_plot),
)
"""


@pytest.mark.parametrize("action, entry", [
    pytest.param("kept", "none", id="own-entry-removed"),
    pytest.param("replaced", "other", id="someone-elses-entry-stays"),
    pytest.param("removed", "none", id="entry-already-gone"),
])
def test_failed_exec_takes_back_only_its_own_sys_modules_entry(action, entry):
    # A half-made module left registered would be what every later import
    # returns, without refresh_cached_plot.
    facts = probe(f"MODULE = {MODULE!r}\nHOST = {HOST!r}\nENTRY = {action!r}\n"
              + EXEC_BY_HAND_FAILS)
    assert facts == {"line": [7], "entry": entry, "retry_error": None, "retry_works": True}


@pytest.mark.parametrize("failing_comparison", [
    pytest.param(1, id="lookup-fails"),
    pytest.param(2, id="store-fails-after-the-lookup-found-nothing"),
])
def test_registry_error_fails_the_exec_and_replaces_nothing(failing_comparison):
    # A key of sys.modules that collides with the module's name and whose
    # comparison fails, when the exec step looks the name up or when it
    # stores the module: the error fails the import at line 1.
    facts = probe(f"MODULE = {MODULE!r}\nFAILING = {failing_comparison}\n" + """
import importlib.util, traceback

class Colliding(str):
    comparisons = 0
    def __hash__(self):
        return hash(MODULE)
    def __eq__(self, other):
        Colliding.comparisons += 1
        if Colliding.comparisons == FAILING:
            raise LookupError("cannot compare")
        return False

ignored = []
sys.unraisablehook = lambda unraisable: ignored.append(repr(unraisable.exc_value))
spec = importlib.util.find_spec(MODULE)
module = importlib.util.module_from_spec(spec)
sys.modules[Colliding("colliding")] = None
try:
    spec.loader.exec_module(module)
except LookupError as error:
    failure = [str(error), *[[e.name, e.lineno] for e in traceback.extract_tb(error.__traceback__)
                             if e.filename == "src/gui/plot_language"]]
for key in [k for k in sys.modules if type(k) is Colliding]:
    del sys.modules[key]
registered = MODULE in sys.modules
m, retry_error = attempt()
report(failure=failure, ignored=ignored, registered=registered, retry_error=retry_error,
       retry_registered=m is not None and sys.modules.get(MODULE) is m)
""")
    assert facts == {
        "failure": ["cannot compare", ["init src.gui.plot_language", 1]],
        "ignored": [],
        "registered": False,
        "retry_error": None,
        "retry_registered": True,
    }


def test_an_entry_found_in_sys_modules_is_kept_and_let_go():
    """The exec step run by hand while sys.modules already names another object: the entry
    stays, and the exec step keeps no reference to it once the entry is gone."""
    facts = probe(f"MODULE = {MODULE!r}\n" + """
import gc, importlib.util, weakref
spec = importlib.util.find_spec(MODULE)
module = importlib.util.module_from_spec(spec)
sys.modules[MODULE] = other = types.ModuleType(MODULE)
spec.loader.exec_module(module)
kept = sys.modules[MODULE] is other
gone = weakref.ref(other)
del sys.modules[MODULE], other
gc.collect()
report(kept=kept, works=callable(module.refresh_cached_plot), released=gone() is None)
""")
    assert facts == {"kept": True, "works": True, "released": True}
