"""The function object refresh_cached_plot: attributes, binding, calls, type."""

from __future__ import annotations

import copy
import gc
import inspect
import pickle
import re
import sys
import types
import warnings
import weakref

import pytest

from child import probe

_testcapi = pytest.importorskip("_testcapi")

NAME = "refresh_cached_plot"
MODULE = "src.gui.plot_language"
DOC = "\n".join([
    "Translate a plot without recalculating results or resetting its view.",
    "",
    "    Plot labels contain translated group names, so label strings cannot identify",
    "    a hidden trace across languages. Plotting the same cached result preserves",
    "    trace order; retain visibility by position, then rebuild translated toggles.",
    "",
    "    Args:",
    "        tab: S-parameter tab owning the cached result and optional trace toggles.",
    "        plot: Existing plot widget.",
    "        redraw: Display-only callback that draws the current cached result.",
    "    ",
])
ANNOTATIONS = {"tab": "QWidget", "plot": "PlotWidget", "redraw": "Callable[[], None]", "return": "None"}
SAVED = ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__",
         "__defaults__", "__kwdefaults__")


@pytest.fixture
def function(module):
    """The module's function; every attribute a test changes is put back."""
    f = module.refresh_cached_plot
    saved = {attr: getattr(f, attr) for attr in SAVED}
    instance_dict = f.__dict__
    contents = dict(instance_dict)
    yield f
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for attr, value in saved.items():
            setattr(f, attr, value)
    instance_dict.clear()
    instance_dict.update(contents)
    f.__dict__ = instance_dict


class Name(str):
    """A keyword name of a str subclass."""


class Tuple(tuple):
    pass


class Dict(dict):
    pass


# --- trivial hosts --------------------------------------------------------

class EmptyPlot:
    """A plot whose figure has no axes; notes the reads of fig and repaints."""

    def __init__(self):
        self.log = []

    @property
    def fig(self):
        self.log.append("fig")
        return types.SimpleNamespace(axes=[])

    def draw_idle(self):
        self.log.append("draw_idle")


class Redraw:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1


class Touched(Exception):
    pass


class Untouchable:
    """An argument that notes any use: attribute reads, calls, conversions."""

    log: list = []

    def __init__(self, label):
        object.__setattr__(self, "_label", label)

    def _note(self, what):
        Untouchable.log.append((object.__getattribute__(self, "_label"), what))

    def __getattribute__(self, name):
        object.__getattribute__(self, "_note")(name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        self._note("set " + name)

    def __call__(self, *args, **kwargs):
        self._note("call")

    def __eq__(self, other):
        self._note("==")
        return NotImplemented

    def __ne__(self, other):
        self._note("!=")
        return NotImplemented

    def __hash__(self):
        self._note("hash")
        return 0

    def __bool__(self):
        self._note("bool")
        return True

    def __len__(self):
        self._note("len")
        return 0

    def __iter__(self):
        self._note("iter")
        return iter(())

    def __index__(self):
        self._note("index")
        return 0


@pytest.fixture
def untouchables():
    Untouchable.log = []
    yield {label: Untouchable(label) for label in "tprx"}
    Untouchable.log = []


# --- call routes ----------------------------------------------------------

def call_ordinary(f, args, kwargs):
    return f(*args, **kwargs)


def call_slot(f, args, kwargs):
    return type(f).__call__(f, *args, **kwargs)


def call_slot_bare(f, args, kwargs):
    # Without keywords, no dict at all reaches the call slot.
    return type(f).__call__(f, *args, **kwargs) if kwargs else type(f).__call__(f, *args)


def call_vector(f, args, kwargs):
    return _testcapi.pyobject_vectorcall(f, (*args, *kwargs.values()), tuple(kwargs) or None)


def call_vector_names(f, args, kwargs):
    # Native code may pass an empty keyword-names tuple instead of NULL.
    return _testcapi.pyobject_vectorcall(f, (*args, *kwargs.values()), tuple(kwargs))


ROUTES = [pytest.param(call_ordinary, id="ordinary"),
          pytest.param(call_slot, id="call-slot"),
          pytest.param(call_slot_bare, id="call-slot-without-keyword-dict"),
          pytest.param(call_vector, id="vectorcall"),
          pytest.param(call_vector_names, id="vectorcall-names-tuple")]


def failure_of(route, f, args, kwargs):
    """The (type, message) of the failure of a call, or None; keeps no traceback."""
    try:
        route(f, args, kwargs)
    except Exception as error:
        return type(error), str(error)
    return None


def count_error(n):
    return TypeError, f"{NAME}() takes exactly 3 positional arguments ({n} given)"


def multiple(name):
    return TypeError, f"{NAME}() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return TypeError, f"{NAME}() got an unexpected keyword argument '{name}'"


def spell(word):
    """An equal str that is not the interned identifier."""
    return "".join(list(word))


# --- attributes -----------------------------------------------------------

@pytest.mark.parametrize(
    ("attr", "expected"),
    [
        ("__name__", NAME), ("func_name", NAME), ("__qualname__", NAME),
        ("__module__", MODULE),
        ("__doc__", DOC), ("func_doc", DOC),
        ("__defaults__", None), ("func_defaults", None), ("__kwdefaults__", None),
        ("__closure__", None), ("func_closure", None),
        ("_is_coroutine", False),
        ("__annotations__", ANNOTATIONS),
        ("__dict__", {}), ("func_dict", {}),
    ],
)
def test_attribute_reads_give_stored_values(function, attr, expected):
    value = getattr(function, attr)
    assert (type(value), value) == (type(expected), expected)
    assert getattr(function, attr) is value


def test_attribute_reads_share_objects_with_the_module(function, module):
    namespace = vars(module)
    key = next(k for k in namespace if k == NAME)
    assert function.__globals__ is namespace and function.func_globals is namespace
    assert isinstance(function.__code__, types.CodeType)
    assert function.func_code is function.__code__
    assert function.__qualname__ is key
    assert function.__name__ is sys.intern(spell(NAME))
    assert function.__doc__ is function.func_doc and len(function.__doc__) == 521
    assert function.func_dict is function.__dict__


@pytest.mark.parametrize(
    ("assigned", "value", "read"),
    [
        ("__doc__", 5, "func_doc"),
        ("func_doc", "other text", "__doc__"),
        ("__name__", "other", "func_name"),
        ("func_name", Name("other"), "__name__"),
        ("__qualname__", Name("other"), "__qualname__"),
        ("__module__", 5, "__module__"),
        ("__annotations__", {"tab": 1}, "__annotations__"),
        ("__annotations__", Dict(), "__annotations__"),
        ("__dict__", {"colour": "red"}, "func_dict"),
        ("func_dict", {"colour": "red"}, "__dict__"),
        ("colour", "red", "colour"),
    ],
)
def test_attribute_assignment_stores_the_value(function, assigned, value, read):
    setattr(function, assigned, value)
    assert getattr(function, read) is value


def test_unknown_attributes_live_in_the_instance_dict(function):
    function.colour = "red"
    assert function.__dict__ == {"colour": "red"}
    del function.colour
    assert function.__dict__ == {}
    with pytest.raises(AttributeError):
        del function.colour


@pytest.mark.parametrize(
    ("assigned", "value", "read"),
    [
        ("__defaults__", (1, 2), "func_defaults"),
        ("func_defaults", Tuple((1,)), "__defaults__"),
        ("__defaults__", None, "__defaults__"),
        ("__kwdefaults__", {"tab": 1}, "__kwdefaults__"),
        ("__kwdefaults__", Dict(plot=2), "__kwdefaults__"),
        ("__kwdefaults__", None, "__kwdefaults__"),
    ],
)
def test_defaults_assignment_warns_then_stores(function, assigned, value, read):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(function, assigned, value)
    assert getattr(function, read) is value
    assert_one_defaults_warning(caught, read)


def assert_one_defaults_warning(caught, attr):
    assert [w.category for w in caught] == [RuntimeWarning]
    which = "__kwdefaults__" if attr == "__kwdefaults__" else "__defaults__"
    assert str(caught[0].message) == (
        f"changes to {which} will not currently affect the values used in function calls")
    # Stack level 1: the warning is charged to the code that changed the value.
    assert caught[0].filename == __file__


@pytest.mark.parametrize(
    ("deleted", "before", "read", "expected", "warns"),
    [
        ("__doc__", None, "__doc__", None, False),
        ("func_doc", None, "__doc__", None, False),
        ("__module__", None, "__module__", None, False),
        ("__defaults__", (1,), "__defaults__", None, True),
        ("func_defaults", (1,), "__defaults__", None, True),
        ("__kwdefaults__", {"tab": 1}, "__kwdefaults__", None, True),
    ],
)
def test_attribute_deletion(function, deleted, before, read, expected, warns):
    if before is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            setattr(function, deleted, before)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        delattr(function, deleted)
    assert getattr(function, read) is expected
    if warns:
        assert_one_defaults_warning(caught, read)
    else:
        assert caught == []


@pytest.mark.parametrize("empty", ["assign-none", "delete", "delete-twice", "assign-none-then-delete"])
def test_emptied_annotations_read_as_a_new_stored_dict(function, empty):
    old = function.__annotations__
    for step in empty.removesuffix("-twice").split("-then-") * (2 if empty.endswith("-twice") else 1):
        if step == "delete":
            del function.__annotations__
        else:
            function.__annotations__ = None
    new = function.__annotations__
    assert (type(new), new) == (dict, {})
    assert new is not old
    assert function.__annotations__ is new


def read_only(attr):
    return AttributeError, re.compile(rf"attribute '{attr}' of '[\w.]+' objects is not writable")


@pytest.mark.parametrize(
    ("op", "attr", "value", "expected"),
    [
        ("set", "__name__", 5, (TypeError, "__name__ must be set to a string object")),
        ("set", "func_name", b"name", (TypeError, "__name__ must be set to a string object")),
        ("del", "__name__", None, (TypeError, "__name__ must be set to a string object")),
        ("del", "func_name", None, (TypeError, "__name__ must be set to a string object")),
        ("set", "__qualname__", 5, (TypeError, "__qualname__ must be set to a string object")),
        ("del", "__qualname__", None, (TypeError, "__qualname__ must be set to a string object")),
        ("set", "__defaults__", [1], (TypeError, "__defaults__ must be set to a tuple object")),
        ("set", "func_defaults", {}, (TypeError, "__defaults__ must be set to a tuple object")),
        ("set", "__kwdefaults__", (1,), (TypeError, "__kwdefaults__ must be set to a dict object")),
        ("set", "__annotations__", [], (TypeError, "__annotations__ must be set to a dict object")),
        ("set", "__dict__", 5, (TypeError, "__dict__ must be set to a dictionary, not a 'int'")),
        ("del", "__dict__", None, (TypeError, "cannot delete __dict__")),
        *[(op, attr, None, read_only(attr))
          for attr in ("__globals__", "func_globals", "__closure__", "func_closure",
                       "__code__", "func_code", "_is_coroutine")
          for op in ("set", "del")],
    ],
)
def test_refused_attribute_changes_leave_the_value(function, op, attr, value, expected):
    before = getattr(function, attr)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if op == "set":
                setattr(function, attr, value)
            else:
                delattr(function, attr)
        except Exception as error:
            failure = type(error), str(error)
        else:
            failure = None
    kind, message = expected
    assert failure is not None and failure[0] is kind
    if isinstance(message, re.Pattern):
        assert message.fullmatch(failure[1]), failure[1]
    else:
        assert failure[1] == message
    assert caught == []
    assert getattr(function, attr) is before


@pytest.mark.parametrize(("attr", "value"), [("__defaults__", (1,)), ("__kwdefaults__", {"tab": 1})])
@pytest.mark.parametrize("op", ["set", "del"])
def test_defaults_warning_as_error_stores_nothing(function, attr, value, op):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(function, attr, value)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            if op == "set":
                setattr(function, attr, None)
            else:
                delattr(function, attr)
    assert getattr(function, attr) is value


def test_stored_defaults_do_not_affect_binding(function):
    plot, redraw = EmptyPlot(), Redraw()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        function.__defaults__ = (plot, redraw)
        function.__kwdefaults__ = {"plot": plot, "redraw": redraw}
    assert failure_of(call_ordinary, function, (object(),), {}) == count_error(1)
    assert (plot.log, redraw.calls) == ([], 0)


# --- binding --------------------------------------------------------------

@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    ("positional", "keywords"),
    [
        pytest.param("t p r", {}, id="positional"),
        pytest.param("", {"redraw": "r", "tab": "t", "plot": "p"}, id="keywords-any-order"),
        pytest.param("t", {"plot": "p", "redraw": "r"}, id="mixed"),
        pytest.param("t p", {"redraw": "r"}, id="last-by-keyword"),
        pytest.param("t", {spell("plot"): "p", spell("redraw"): "r"}, id="equal-not-identical-names"),
        pytest.param("t", {Name("plot"): "p", "redraw": "r"}, id="str-subclass-name"),
    ],
)
def test_binding_hands_tab_plot_and_redraw_to_the_refresh(function, route, positional, keywords):
    plot, redraw = EmptyPlot(), Redraw()
    objects = {"t": types.SimpleNamespace(), "p": plot, "r": redraw}
    args = tuple(objects[x] for x in positional.split())
    kwargs = {name: objects[x] for name, x in keywords.items()}
    assert route(function, args, kwargs) is None
    assert redraw.calls == 1
    assert "fig" in plot.log and plot.log[-1] == "draw_idle"


def test_empty_keyword_dict_binds_like_no_keywords(function):
    plot, redraw = EmptyPlot(), Redraw()
    assert function(types.SimpleNamespace(), plot, redraw, **{}) is None
    assert redraw.calls == 1
    assert failure_of(call_ordinary, function, (1, 2), {}) == count_error(2)


class RaisingName(str):
    """A keyword name whose equality test fails."""

    def __eq__(self, other):
        raise LookupError("compared")

    __hash__ = str.__hash__


class RaisingAgainstTab(str):
    """A keyword name unequal to every parameter name but "tab", whose
    comparison with "tab" fails."""

    def __eq__(self, other):
        if str.__eq__(other, "tab"):
            raise LookupError("compared with tab")
        return False

    __hash__ = str.__hash__


BINDING_FAILURES = [
    pytest.param("", {}, count_error(0), id="no-arguments"),
    pytest.param("t", {}, count_error(1), id="one"),
    pytest.param("t p", {}, count_error(2), id="two"),
    pytest.param("t p r x", {}, count_error(4), id="four"),
    pytest.param("t p r x", {"tab": "t"}, count_error(4), id="count-before-keywords"),
    pytest.param("t p r", {"tab": "t"}, multiple("tab"), id="multiple-tab"),
    pytest.param("t p", {"plot": "p"}, multiple("plot"), id="multiple-plot"),
    pytest.param("t p", {spell("tab"): "t"}, multiple("tab"), id="multiple-equal-name"),
    pytest.param("t", {"colour": "x"}, unexpected("colour"), id="unexpected-before-missing"),
    pytest.param("t p r", {"colour": "x"}, unexpected("colour"), id="unexpected-after-three"),
    pytest.param("t", {"colour": "x", "tab": "t"}, unexpected("colour"), id="first-bad-keyword-unexpected"),
    pytest.param("t", {"tab": "t", "colour": "x"}, multiple("tab"), id="first-bad-keyword-multiple"),
    pytest.param("", {"tab": "t", "plot": "p", "redraw": "r", "extra": "x"}, unexpected("extra"),
                 id="unexpected-after-all"),
    pytest.param("t", {Name("colour"): "x"}, unexpected("colour"), id="unexpected-str-subclass"),
    pytest.param("t", {Name("tab"): "x"}, multiple("tab"), id="multiple-str-subclass"),
    pytest.param("t", {"redraw": "r"}, count_error(1), id="missing-plot"),
    pytest.param("", {"tab": "t", "redraw": "r"}, count_error(1), id="missing-plot-all-keywords"),
    pytest.param("", {"plot": "p", "redraw": "r"}, count_error(0), id="missing-tab"),
    pytest.param("t p", {"tab": "x", "redraw": "r"}, multiple("tab"), id="multiple-despite-complete"),
    pytest.param("t", {RaisingName("plot"): "p"}, (LookupError, "compared"), id="comparison-raises"),
    # Unequal to plot and redraw: the search among the names bound by
    # position then fails.
    pytest.param("t", {RaisingAgainstTab("colour"): "x"}, (LookupError, "compared with tab"),
                 id="comparison-with-a-bound-name-raises"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("positional", "keywords", "expected"), BINDING_FAILURES)
def test_failed_binding_touches_nothing(function, untouchables, route, positional, keywords, expected):
    args = tuple(untouchables[x] for x in positional.split())
    kwargs = {name: untouchables[x] for name, x in keywords.items()}
    counts = [sys.getrefcount(o) for o in untouchables.values()]
    assert failure_of(route, function, args, kwargs) == expected
    assert Untouchable.log == []
    assert [sys.getrefcount(o) for o in untouchables.values()] == counts


NOT_STRINGS = (TypeError, f"{NAME}() keywords must be strings")


@pytest.mark.parametrize(
    ("positional", "kwnames", "expected"),
    [pytest.param("t", (1,), NOT_STRINGS, id="int"),
     pytest.param("t p", (b"redraw",), NOT_STRINGS, id="bytes"),
     pytest.param("", ("tab", None, "plot"), NOT_STRINGS, id="after-a-string"),
     # Only native callers can repeat a name: the second value is refused,
     # not bound over the first.
     pytest.param("t", ("plot", "plot"), multiple("plot"), id="open-name-twice"),
     pytest.param("", ("redraw", "tab", "plot", "tab"), multiple("tab"), id="after-all-three"),
     pytest.param("t", ("redraw", spell("redraw")), multiple("redraw"), id="equal-names")],
)
def test_keyword_names_only_native_code_can_pass(function, untouchables, positional, kwnames, expected):
    # Names that are not strings, or repeated: refused with nothing touched.
    args = tuple(untouchables[x] for x in positional.split())
    values = tuple(untouchables["x"] for _ in kwnames)
    counts = [sys.getrefcount(o) for o in untouchables.values()]
    try:
        _testcapi.pyobject_vectorcall(function, args + values, kwnames)
    except Exception as error:
        failure = type(error), str(error)
    else:
        failure = None
    assert failure == expected
    assert Untouchable.log == []
    assert [sys.getrefcount(o) for o in untouchables.values()] == counts


@pytest.mark.parametrize(
    "keywords",
    [pytest.param({1: "x"}, id="only"),
     pytest.param({"plot": "p", 1: "x", "redraw": "r"}, id="among-strings"),
     pytest.param({"colour": "x", b"plot": "p"}, id="after-a-bad-string")],
)
def test_call_slot_refuses_non_string_keys_before_binding(function, untouchables, keywords):
    kwargs = {name: untouchables[x] for name, x in keywords.items()}
    counts = [sys.getrefcount(o) for o in untouchables.values()]
    try:
        type(function).__call__(function, untouchables["t"], **kwargs)
    except Exception as error:
        failure = type(error), str(error)
    else:
        failure = None
    assert failure == (TypeError, "keywords must be strings")
    assert Untouchable.log == []
    assert [sys.getrefcount(o) for o in untouchables.values()] == counts


# --- descriptor, pickling, weak references, repr, type --------------------

def test_function_binds_an_instance_as_tab(function):
    holder_type = type("Holder", (), {"refresh": function})
    holder = holder_type()
    assert holder_type.refresh is function
    assert function.__get__(None, holder_type) is function
    bound = holder.refresh
    assert isinstance(bound, types.MethodType)
    assert (bound.__self__, bound.__func__) == (holder, function)
    assert function.__get__(holder, holder_type).__self__ is holder

    plot, redraw = EmptyPlot(), Redraw()
    assert bound(plot, redraw) is None
    assert holder.refresh(plot, redraw=redraw) is None
    assert redraw.calls == 2
    # The instance fills the first parameter.
    assert failure_of(lambda f, a, k: holder.refresh(*a, **k), function, (plot,), {}) == count_error(2)
    assert failure_of(lambda f, a, k: holder.refresh(*a, **k), function,
                      (plot, redraw), {"tab": holder}) == multiple("tab")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_stores_a_reference_to_the_module_name(function, protocol):
    data = pickle.dumps(function, protocol)
    assert b"refresh_cached_plot" in data
    assert pickle.loads(data) is function


def test_copies_are_the_function_itself(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function


def test_reduce_returns_the_current_qualified_name(function):
    assert function.__reduce__() == NAME
    assert function.__reduce__(1, 2, 3) == NAME
    with pytest.raises(TypeError, match="keyword"):
        function.__reduce__(protocol=2)
    function.__qualname__ = "renamed"
    assert function.__reduce__() == "renamed"


def test_weak_reference_to_the_function_works(function):
    called = []
    reference = weakref.ref(function, called.append)
    gc.collect()
    assert reference() is function
    assert weakref.proxy(function).__name__ == NAME
    assert function in weakref.WeakSet([function])
    assert called == []


def test_repr_names_type_qualified_name_and_address(function):
    expected = f"<{type(function).__name__} {{}} at {hex(id(function))}>"
    assert repr(function) == expected.format(NAME)
    function.__qualname__ = "renamed"
    assert repr(function) == expected.format("renamed")


def test_function_type_cannot_be_instantiated_or_changed(function):
    kind = type(function)
    with pytest.raises(TypeError, match="cannot create"):
        kind()
    with pytest.raises(TypeError):
        kind.extra = 1
    assert kind.__bases__ == (object,)
    type("Subclass", (kind,), {})  # a base type


def test_function_type_and_its_metatype_are_the_modules_own(function):
    kind = type(function)
    metatype = type(kind)
    assert kind.__qualname__ == "function"
    assert repr(metatype) == "<class 'src.gui.plot_language.function_type'>"
    assert metatype.__bases__ == (type,)


@pytest.mark.parametrize(
    "flag",
    ["METHOD_DESCRIPTOR", "HAVE_GC", "HAVE_VECTORCALL", "BASETYPE", "IMMUTABLETYPE",
     "DISALLOW_INSTANTIATION", "MANAGED_DICT"],
)
def test_function_type_flags(function, flag):
    bits = {"METHOD_DESCRIPTOR": 1 << 17, "HAVE_GC": 1 << 14, "HAVE_VECTORCALL": 1 << 11,
            "BASETYPE": 1 << 10, "IMMUTABLETYPE": 1 << 8, "DISALLOW_INSTANTIATION": 1 << 7,
            "MANAGED_DICT": 1 << 4}
    assert type(function).__flags__ & bits[flag]


def test_identity_equality_and_generic_attribute_access(function):
    kind = type(function)
    for slot in ("__eq__", "__ne__", "__hash__", "__str__", "__getattribute__", "__setattr__"):
        assert getattr(kind, slot) is getattr(object, slot), slot
    assert function == function and function != NAME
    assert hash(function) == object.__hash__(function)


def test_collector_sees_the_held_references(function, module):
    function.__dict__["colour"] = "red"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        function.__defaults__ = defaults = (object(),)
    referents = gc.get_referents(function)
    for held in (type(function), vars(module), function.__module__, function.__doc__,
                 function.__dict__, defaults):
        assert any(r is held for r in referents), held
    assert gc.is_tracked(function)


def held_value(function, module, field):
    """Sets the field if it is lazily made or empty, and returns its value."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if field == "__defaults__":
            function.__defaults__ = (object(),)
        elif field == "__kwdefaults__":
            function.__kwdefaults__ = {"tab": object()}
        elif field == "__dict__":
            function.colour = "red"
    if field == "type":
        return type(function)
    return getattr(function, field)


@pytest.mark.parametrize(
    "field", ["type", "__module__", "__dict__", "__doc__", "__globals__", "__defaults__",
              "__kwdefaults__", "_is_coroutine"])
def test_collector_finds_the_function_among_the_referrers_of_each_held_object(function, module, field):
    # gc.get_referrers stops each traversal at the first object it looks
    # for: the function must report every one of these.
    value = held_value(function, module, field)
    assert any(r is function for r in gc.get_referrers(value))


def test_deleted_module_name_is_no_longer_held(function):
    name = function.__module__
    del function.__module__
    assert function.__module__ is None
    assert not any(r is name for r in gc.get_referents(function))
    assert not any(r is function for r in gc.get_referrers(name))
    assert any(r is function.__globals__ for r in gc.get_referents(function))


# --- introspection --------------------------------------------------------

def test_signature_reports_three_annotated_parameters(function):
    signature = inspect.signature(function)
    assert [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()] == [
        ("tab", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty, "QWidget"),
        ("plot", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty, "PlotWidget"),
        ("redraw", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty,
         "Callable[[], None]"),
    ]
    assert signature.return_annotation == "None"


def test_function_is_not_a_coroutine_function(function):
    assert function._is_coroutine is False
    assert inspect.iscoroutinefunction(function) is False
    assert inspect.isawaitable(function) is False


# --- the end of the function object -----------------------------------------

def test_function_removed_from_its_module_dies_and_releases_what_it_holds():
    # The module's namespace is the one strong holder of the function: once
    # the name is deleted, the function dies, clears its weak references
    # and gives up every field, its instance dict and its type.
    facts = probe("""
        import gc, sys, warnings, weakref
        from tests.module.child import report, use_stand_in_hosts
        use_stand_in_hosts()
        import src.gui.plot_language as m

        released = []

        class Held:
            def __init__(self, field):
                self.field = field
            def __del__(self):
                released.append(self.field)

        class Text(str):
            def __del__(self):
                released.append(str(self))

        f = m.refresh_cached_plot
        f.__doc__ = Held("doc")
        f.__module__ = Held("module")
        f.__name__ = Text("name")
        f.__qualname__ = Text("qualname")
        f.__annotations__ = {"return": Held("annotations")}
        f.colour = Held("instance dict")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            f.__defaults__ = (Held("defaults"),)
            f.__kwdefaults__ = {"tab": Held("kwdefaults")}
        shared = {"type": type(f), "globals": f.__globals__, "code": f.__code__}
        died = []
        reference = weakref.ref(f, died.append)
        gc.collect()
        counts = {name: sys.getrefcount(value) for name, value in shared.items()}
        del f
        del m.refresh_cached_plot
        gc.collect()
        report(
            dead=reference() is None,
            callback=died == [reference],
            released=sorted(released),
            dropped={name: counts[name] - sys.getrefcount(value) for name, value in shared.items()},
        )
    """)
    assert facts == {
        "dead": True,
        "callback": True,
        "released": sorted(["doc", "module", "name", "qualname", "annotations", "instance dict",
                            "defaults", "kwdefaults"]),
        "dropped": {"type": 1, "globals": 1, "code": 1},
    }
