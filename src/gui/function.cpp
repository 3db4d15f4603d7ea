// The function object through which every call enters: its type, argument
// binding and code object.

#include "plot_language.h"

#include <opcode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

// The code object is written in the formats of the interpreters named here;
// another one may read them differently.
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x03100000
#error "src.gui.plot_language builds for CPython 3.14 and 3.15 only"
#endif

namespace plot_language {

namespace {

constexpr const char kFunctionDoc[] =
    "Translate a plot without recalculating results or resetting its view.\n"
    "\n"
    "    Plot labels contain translated group names, so label strings cannot identify\n"
    "    a hidden trace across languages. Plotting the same cached result preserves\n"
    "    trace order; retain visibility by position, then rebuild translated toggles.\n"
    "\n"
    "    Args:\n"
    "        tab: S-parameter tab owning the cached result and optional trace toggles.\n"
    "        plot: Existing plot widget.\n"
    "        redraw: Display-only callback that draws the current cached result.\n"
    "    ";
static_assert(sizeof(kFunctionDoc) - 1 == 521);

constexpr Py_ssize_t kParameterCount = 3;
constexpr Name kParameters[kParameterCount] = {Name::tab, Name::plot, Name::redraw};

// ---------------------------------------------------------------------------
// The function object

struct FunctionObject {
  PyObject_HEAD
  PyMethodDef* method;
  PyObject* self;  // the object itself, not counted
  PyObject* module;
  PyObject* weakrefs;
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* globals;
  PyObject* code;
  std::uint32_t flags;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* is_coroutine;
};

FunctionObject* as_function(PyObject* object) noexcept {
  return reinterpret_cast<FunctionObject*>(object);
}

// ---------------------------------------------------------------------------
// Argument binding

int positional_count_error(Py_ssize_t count) noexcept {
  PyErr_Format(PyExc_TypeError, message::positional_count, text::function_name,
               message::positional_count_exactly, kParameterCount, "s", count);
  return -1;
}

// Equality of an exact str keyword with a parameter name: hash, then length,
// width and content.
bool same_text(PyObject* keyword, PyObject* parameter) noexcept {
  const Py_hash_t hash = PyObject_Hash(keyword);  // cannot fail for a str
  return hash == PyObject_Hash(parameter) && PyUnicode_Equal(keyword, parameter) == 1;
}

// 1 when found at *index, 0 when not, -1 on a failing comparison.
int find_parameter(PyObject* keyword, Py_ssize_t from, Py_ssize_t to, bool exact,
                   Py_ssize_t* index) noexcept {
  for (Py_ssize_t i = from; i < to; ++i) {
    PyObject* parameter = name(kParameters[i]);
    int equal = 0;
    if (exact) {
      equal = same_text(keyword, parameter) ? 1 : 0;
    } else {
      equal = PyObject_RichCompareBool(parameter, keyword, Py_EQ);
      if (equal < 0) {
        return -1;
      }
    }
    if (equal != 0) {
      *index = i;
      return 1;
    }
  }
  return 0;
}

// Finds the parameter for keyword K among those not bound by position.
// Returns its index, or -1 with the exception set. A str subclass compares
// through its own __eq__, host code that may drop the caller's last
// reference to the names tuple: *names holds it from the first such
// comparison on.
Py_ssize_t match_keyword(PyObject* keyword, Py_ssize_t positional, PyObject* kwnames,
                         Ref* names) noexcept {
  for (Py_ssize_t i = positional; i < kParameterCount; ++i) {
    if (name(kParameters[i]) == keyword) {
      return i;
    }
  }
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, message::keywords_not_strings, text::function_name);
    return -1;
  }
  const bool exact = PyUnicode_CheckExact(keyword);
  if (!exact && !*names) {
    *names = Ref::borrow(kwnames);
  }
  Py_ssize_t index = -1;
  int found = find_parameter(keyword, positional, kParameterCount, exact, &index);
  if (found < 0) {
    return -1;
  }
  if (found != 0) {
    return index;
  }
  found = find_parameter(keyword, 0, positional, exact, &index);
  if (found < 0) {
    return -1;
  }
  PyErr_Format(PyExc_TypeError, found != 0 ? message::multiple_values : message::unexpected_keyword,
               text::function_name, keyword);
  return -1;
}

// The call's own strong reference to each argument it can bind, taken before
// any host code runs and dropped once the refresh has returned (and added its
// traceback entry). The caller's references may go while host code runs
// (functools.partial.__setstate__ from inside the call frees the old
// arguments, and a partial called without arguments hands over its own tuple's
// storage as the array), so nothing is read from the array after this.
class OwnedArguments {
 public:
  OwnedArguments(PyObject* const* args, Py_ssize_t count) noexcept : count_(count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      items_[i] = Py_NewRef(args[i]);
    }
  }
  OwnedArguments(const OwnedArguments&) = delete;
  OwnedArguments& operator=(const OwnedArguments&) = delete;
  ~OwnedArguments() { release(); }
  // i is below the count taken: a keyword binds only while a parameter is
  // free, so at most the third value is read.
  // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound)
  [[nodiscard]] PyObject* operator[](Py_ssize_t i) const noexcept { return items_[i]; }
  // Drops the references now, in the order of the arguments.
  void release() noexcept {
    const Py_ssize_t count = count_;
    count_ = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      Py_DECREF(items_[i]);
    }
  }

 private:
  PyObject* items_[kParameterCount] = {};
  Py_ssize_t count_;
};

// Binds keywords (and the positional arguments before them) into bound[],
// borrowed from owned.
int bind_with_keywords(const OwnedArguments& owned, Py_ssize_t positional, PyObject* kwnames,
                       PyObject** bound) noexcept {
  for (Py_ssize_t i = 0; i < positional; ++i) {
    bound[i] = owned[i];
  }
  Ref names;
  const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t index = match_keyword(keyword, positional, kwnames, &names);
    if (index < 0) {
      return -1;
    }
    if (bound[index] != nullptr) {
      // Only native callers can repeat a keyword name; refuse rather than
      // drop the first value.
      PyErr_Format(PyExc_TypeError, message::multiple_values, text::function_name, keyword);
      return -1;
    }
    // Every keyword before this one bound a parameter of its own, so this
    // value is among the owned ones.
    bound[index] = owned[positional + k];
  }
  for (Py_ssize_t i = positional; i < kParameterCount; ++i) {
    if (bound[i] == nullptr) {
      return positional_count_error(i);
    }
  }
  return 0;
}

PyObject* binding_failed() noexcept {
  add_traceback_entry(kRefreshTracebackName, line::definition);
  return nullptr;
}

// The binding of a call with keywords, but for those in parameter order.
PyObject* bind_keyword_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (nargs > kParameterCount) {
    positional_count_error(nargs);
    return binding_failed();
  }
  // Only the first three values can be bound: a keyword after them fails
  // before its value is read.
  OwnedArguments owned(args, std::min(nargs + PyTuple_GET_SIZE(kwnames), kParameterCount));
  PyObject* bound[kParameterCount] = {};
  if (bind_with_keywords(owned, nargs, kwnames, bound) < 0) {
    owned.release();
    return binding_failed();
  }
  return refresh_cached_plot(bound[0], bound[1], bound[2]);
}

static_assert(static_cast<int>(Name::plot) == static_cast<int>(Name::tab) + 1 &&
              static_cast<int>(Name::redraw) == static_cast<int>(Name::plot) + 1);

// Whether the keywords are the parameters after the positional ones, in
// order and by the interned names themselves, as a call written out in source
// passes them: they then bind as positional arguments would.
bool keywords_in_order(Py_ssize_t positional, PyObject* kwnames) noexcept {
  const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
  if (positional + keywords != kParameterCount) {
    return false;
  }
  PyObject* const* parameters = &state.names[static_cast<int>(Name::tab) + positional];
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    if (PyTuple_GET_ITEM(kwnames, k) != parameters[k]) {
      return false;
    }
  }
  return true;
}

PyObject* bind_arguments(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (nargs != kParameterCount) {
      positional_count_error(nargs);
      return binding_failed();
    }
  } else if (!keywords_in_order(nargs, kwnames)) {
    return bind_keyword_call(args, nargs, kwnames);
  }
  const OwnedArguments owned(args, kParameterCount);
  return refresh_cached_plot(owned[0], owned[1], owned[2]);
}

PyMethodDef refresh_method = {
    .ml_name = text::function_name,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_arguments)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = kFunctionDoc,
};

// ---------------------------------------------------------------------------
// Call routes

// The fast route's work; both routes call it inside their depth check.
PyObject* call_fast(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames) noexcept {
  FunctionObject* function = as_function(callable);
  return bind_arguments(function->self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A cycle of native callables back into this function runs no bytecode, so
// only this depth check stops it before the C stack overflows. It fails
// before any argument is bound, so no traceback entry is added, as the
// interpreter adds none for its own callables.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) noexcept {
  if (Py_EnterRecursiveCall(message::recursion_where) != 0) {
    return nullptr;
  }
  PyObject* result = call_fast(callable, args, nargsf, kwnames);
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* call_with_dict(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    return call_fast(callable, &PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(positional),
                     nullptr);
  }
  const Py_ssize_t keywords = PyDict_GET_SIZE(kwargs);
  const auto stack_size = static_cast<std::size_t>(positional + keywords);
  PyObject** stack = PyMem_New(PyObject*, stack_size);
  if (stack == nullptr) {
    return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < positional; ++i) {
    stack[i] = PyTuple_GET_ITEM(args, i);
  }
  PyObject* kwnames = PyTuple_New(keywords);
  if (kwnames == nullptr) {
    PyMem_Free(stack);
    return nullptr;
  }
  // PyDict_Next runs no Python code, so the dict cannot change during the
  // walk. The values are borrowed from it: the binding takes its own
  // reference to each before any host code can run.
  Py_ssize_t position = 0;
  Py_ssize_t index = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool all_strings = true;
  while (PyDict_Next(kwargs, &position, &key, &value) != 0) {
    all_strings = all_strings && PyUnicode_Check(key);
    PyTuple_SET_ITEM(kwnames, index, Py_NewRef(key));
    stack[positional + index] = value;
    ++index;
  }
  PyObject* result = nullptr;
  if (all_strings) {
    result = call_fast(callable, stack, static_cast<std::size_t>(positional), kwnames);
  } else {
    PyErr_SetString(PyExc_TypeError, message::call_keywords_not_strings);
  }
  Py_DECREF(kwnames);
  PyMem_Free(stack);
  return result;
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
  if (Py_EnterRecursiveCall(message::recursion_where) != 0) {
    return nullptr;
  }
  PyObject* result = call_with_dict(callable, args, kwargs);
  Py_LeaveRecursiveCall();
  return result;
}

// ---------------------------------------------------------------------------
// Type slots

int function_clear(PyObject* self) noexcept {
  FunctionObject* function = as_function(self);
  Py_CLEAR(function->module);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->code);
  Py_CLEAR(function->defaults);
  Py_CLEAR(function->kwdefaults);
  Py_CLEAR(function->annotations);
  Py_CLEAR(function->is_coroutine);
  PyObject_ClearManagedDict(self);
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  function_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!type_name) {
    return nullptr;
  }
  return PyUnicode_FromFormat("<%U %U at %p>", type_name.get(), as_function(self)->qualname, self);
}

// Unlike CPython's: not the names (str), code (untracked), annotations (the function never dies).
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* function = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->module);
  int result = PyObject_VisitManagedDict(self, visit, arg);
  if (result != 0) {
    return result;
  }
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->defaults);
  Py_VISIT(function->kwdefaults);
  Py_VISIT(function->is_coroutine);
  return 0;
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) noexcept {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

PyObject* function_reduce(PyObject* self, PyObject* /*args*/) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(function_reduce), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ reads None once deleted, as a function's does: the old object
// member kind, not Py_T_OBJECT_EX, which would raise AttributeError.
constexpr int kObjectOrNone = _Py_T_OBJECT;

PyMemberDef function_members[] = {
    {"__module__", kObjectOrNone, offsetof(FunctionObject, module), 0, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- attributes

PyObject* get_doc(PyObject* self, void* /*closure*/) noexcept {
  FunctionObject* function = as_function(self);
  if (function->doc == nullptr) {
    function->doc = PyUnicode_FromString(function->method->ml_doc);
    if (function->doc == nullptr) {
      return nullptr;
    }
  }
  return Py_NewRef(function->doc);
}

int set_doc(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

PyObject* get_name(PyObject* self, void* /*closure*/) noexcept {
  FunctionObject* function = as_function(self);
  if (function->name == nullptr) {
    function->name = PyUnicode_InternFromString(function->method->ml_name);
    if (function->name == nullptr) {
      return nullptr;
    }
  }
  return Py_NewRef(function->name);
}

int set_string_field(PyObject*& field, PyObject* value, const char* error) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, error);
    return -1;
  }
  Py_XSETREF(field, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  return set_string_field(as_function(self)->name, value, message::name_not_string);
}

PyObject* get_qualname(PyObject* self, void* /*closure*/) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  return set_string_field(as_function(self)->qualname, value, message::qualname_not_string);
}

PyObject* get_globals(PyObject* self, void* /*closure*/) noexcept {
  return Py_NewRef(as_function(self)->globals);
}

PyObject* get_closure(PyObject* /*self*/, void* /*closure*/) noexcept { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void* /*closure*/) noexcept {
  return Py_NewRef(as_function(self)->code);
}

PyObject* get_defaults(PyObject* self, void* /*closure*/) noexcept {
  PyObject* defaults = as_function(self)->defaults;
  return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

// Stores an accepted __defaults__/__kwdefaults__ value (None when deleted)
// after warning that calls do not use it. The warning runs host code (filters,
// showwarning) during which the caller may drop its references to the
// function and the value, so both are held across it.
int set_ignored_field(PyObject* self, PyObject* FunctionObject::* field, PyObject* value,
                      bool accepted, const char* type_error, const char* warning) noexcept {
  if (value == nullptr) {
    value = Py_None;
  } else if (value != Py_None && !accepted) {
    PyErr_SetString(PyExc_TypeError, type_error);
    return -1;
  }
  const Ref function = Ref::borrow(self);
  Ref stored = Ref::borrow(value);
  if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
    return -1;
  }
  Py_XSETREF(as_function(function.get())->*field, stored.release());
  return 0;
}

int set_defaults(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  return set_ignored_field(self, &FunctionObject::defaults, value,
                           value != nullptr && PyTuple_Check(value), message::defaults_not_tuple,
                           message::defaults_ignored);
}

PyObject* get_kwdefaults(PyObject* self, void* /*closure*/) noexcept {
  PyObject* kwdefaults = as_function(self)->kwdefaults;
  return Py_NewRef(kwdefaults != nullptr ? kwdefaults : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  return set_ignored_field(self, &FunctionObject::kwdefaults, value,
                           value != nullptr && PyDict_Check(value), message::kwdefaults_not_dict,
                           message::kwdefaults_ignored);
}

PyObject* get_annotations(PyObject* self, void* /*closure*/) noexcept {
  FunctionObject* function = as_function(self);
  if (function->annotations == nullptr) {
    function->annotations = PyDict_New();
    if (function->annotations == nullptr) {
      return nullptr;
    }
  }
  return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  FunctionObject* function = as_function(self);
  if (value == nullptr || value == Py_None) {
    Py_CLEAR(function->annotations);
    return 0;
  }
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message::annotations_not_dict);
    return -1;
  }
  Py_XSETREF(function->annotations, Py_NewRef(value));
  return 0;
}

PyObject* get_is_coroutine(PyObject* self, void* /*closure*/) noexcept {
  FunctionObject* function = as_function(self);
  if (function->is_coroutine == nullptr) {
    function->is_coroutine = Py_NewRef(Py_False);
  }
  return Py_NewRef(function->is_coroutine);
}

PyGetSetDef function_getset[] = {
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = "src.gui.plot_language.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_MANAGED_DICT,
    .slots = function_slots,
};

// The metatype: a plain subclass of type.
PyType_Slot metatype_slots[] = {
    {0, nullptr},
};

PyType_Spec metatype_spec = {
    .name = "src.gui.plot_language.function_type",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = metatype_slots,
};

// ---------------------------------------------------------------------------
// Location table and instructions, both built by the compiler

struct LinePositions {
  int line;
  int count;
  int columns[13];
};

// Start columns of the positions on each line, in code-unit order.
constexpr LinePositions kPositions[] = {
    {10, 5, {0, 29, 44, 64, 87}},
    {22, 6, {4, 11, 15, 16, 20, 24}},
    {23, 11, {4, 13, 15, 19, 28, 32, 36, 45, 49, 53, 71}},
    {24, 6, {15, 19, 37, 41, 45, 53}},
    {25, 13, {4, 17, 18, 19, 23, 35, 38, 42, 50, 54, 62, 66, 74}},
    {26, 2, {4, 10}},
    {27, 6, {4, 15, 19, 20, 24, 28}},
    {28, 8, {4, 7, 10, 11, 21, 24, 27, 28}},
    {29, 9, {8, 12, 18, 27, 35, 38, 39, 49, 61}},
    {30, 9, {12, 15, 18, 19, 23, 31, 34, 37, 38}},
    {31, 8, {16, 20, 26, 38, 41, 42, 46, 54}},
    {32, 4, {20, 24, 36, 37}},
    {33, 6, {12, 16, 25, 26, 30, 31}},
    {34, 6, {12, 16, 25, 26, 30, 31}},
    {35, 6, {12, 16, 34, 35, 39, 40}},
    {36, 6, {12, 16, 34, 35, 39, 40}},
    {37, 7, {4, 7, 14, 15, 20, 46, 50}},
    {38, 3, {8, 11, 34}},
    {39, 12, {12, 13, 20, 24, 36, 39, 43, 50, 58, 61, 74, 80}},
    {40, 3, {4, 8, 18}},
};
constexpr int kFirstLine = line::definition.number();
constexpr std::size_t kFirstLinePositions = static_cast<std::size_t>(kPositions[0].count);

// A position ends where the next on its line starts; the last of a line is
// one column wide.
constexpr int end_of(const LinePositions& positions, int i) {
  return i + 1 < positions.count ? positions.columns[i + 1] : positions.columns[i] + 1;
}

constexpr unsigned kShortForm = 0;     // codes 0..9
constexpr unsigned kOneLineForm = 10;  // codes 10..12
constexpr unsigned kLongForm = 14;
static_assert(kShortForm == PY_CODE_LOCATION_INFO_SHORT0 &&
                  kOneLineForm == PY_CODE_LOCATION_INFO_ONE_LINE0 &&
                  kOneLineForm + 2 == PY_CODE_LOCATION_INFO_ONE_LINE2 &&
                  kLongForm == PY_CODE_LOCATION_INFO_LONG,
              "the location table's form codes");

// Writes one entry per position, each covering one code unit, in the form the
// interpreter's own code generation would choose. The format of co_linetable
// is documented in CPython's InternalDocs/code_objects.md ("Format of the
// locations table"). Sink::byte takes each byte in turn.
template <typename Sink>
constexpr void encode_locations(Sink& sink) {
  const auto varint = [&sink](unsigned value) {
    for (; value >= 64; value >>= 6) {
      sink.byte(0x40 | (value & 0x3F));
    }
    sink.byte(value);
  };
  const auto signed_varint = [&varint](int value) {
    varint(value < 0 ? (static_cast<unsigned>(-value) << 1) | 1
                     : static_cast<unsigned>(value) << 1);
  };
  const auto header = [&sink](unsigned code) { sink.byte(0x80U | (code << 3)); };
  int previous_line = kFirstLine;
  for (const LinePositions& positions : kPositions) {
    for (int i = 0; i < positions.count; ++i) {
      const int start = positions.columns[i];
      const int end = end_of(positions, i);
      const int width = end - start;
      const int step = positions.line - previous_line;
      if (step == 0 && start < 80 && width < 16) {
        header(kShortForm + static_cast<unsigned>(start / 8));
        sink.byte(static_cast<unsigned>(((start % 8) << 4) | width));
      } else if (step >= 0 && step <= 2 && start < 128 && end < 128) {
        header(kOneLineForm + static_cast<unsigned>(step));
        sink.byte(static_cast<unsigned>(start));
        sink.byte(static_cast<unsigned>(end));
      } else {
        header(kLongForm);
        signed_varint(step);
        varint(0);
        varint(static_cast<unsigned>(start + 1));
        varint(static_cast<unsigned>(end + 1));
      }
      previous_line = positions.line;
    }
  }
}

constexpr std::size_t encoded_size() {
  struct Counter {
    std::size_t size = 0;
    constexpr void byte(unsigned /*value*/) { ++size; }
  } counter;
  encode_locations(counter);
  return counter.size;
}

// 106 short entries, 29 one-line entries and one long one (line 10 to 22).
constexpr std::size_t kLocationTableSize = encoded_size();
static_assert(kLocationTableSize == 304);

constexpr std::array<char, kLocationTableSize> kLocationTable = [] {
  struct Writer {
    std::array<char, kLocationTableSize> bytes{};
    std::size_t size = 0;
    constexpr void byte(unsigned value) { bytes[size++] = static_cast<char>(value); }
  } writer;
  encode_locations(writer);
  return writer.bytes;
}();

// The instructions are two bytes per location-table byte plus four, in whole
// four-byte words: 306 code units, of which the table covers the first 136.
constexpr std::size_t kInstructionSize = (2 * kLocationTableSize + 4) / 4 * 4;
static_assert(kInstructionSize == 612);
// A code unit is an opcode byte and an argument byte; the headers do not
// say so publicly, so make_code_object asks the interpreter how many units
// it made of the bytes.
constexpr std::size_t kUnitSize = 2;
constexpr std::size_t kUnitCount = kInstructionSize / kUnitSize;
static_assert(CACHE == 0 && NOP < 256 && RESUME < 256 && LOAD_COMMON_CONSTANT < 256 &&
                  RAISE_VARARGS < 256,
              "each opcode the module writes fits its byte");
constexpr int kCoveredUnits = [] {
  int units = 0;
  for (const LinePositions& positions : kPositions) {
    units += positions.count;
  }
  return units;
}();
static_assert(kCoveredUnits == 136);

// The instructions of the interpreter's own empty code objects, which raise
// AssertionError, with any inline cache units (3.15 gives RESUME one, 3.14
// none) left out. The opcodes are those of the headers the module is built
// with, which the interpreter running it must share, since every other code
// unit is the headers' NOP.
struct Instruction {
  unsigned char opcode;
  unsigned char argument;
};
constexpr Instruction kRaisingStart[] = {
    {RESUME, 0}, {LOAD_COMMON_CONSTANT, 0}, {RAISE_VARARGS, 1}};
constexpr std::size_t kRaisingStartLength = sizeof kRaisingStart / sizeof kRaisingStart[0];

// Whether bytes are kRaisingStart as the running interpreter lays it out,
// short enough to lie where the location table gives line 10.
bool is_raising_start(const unsigned char* bytes, std::size_t size) noexcept {
  if (size % kUnitSize != 0 || size > kUnitSize * kFirstLinePositions) {
    return false;
  }
  std::size_t next = 0;
  for (std::size_t at = 0; at < size; at += kUnitSize) {
    const unsigned char opcode = bytes[at];
    const unsigned char argument = bytes[at + 1];
    if (next > 0 && opcode == CACHE && argument == 0) {
      continue;  // an inline cache entry of the instruction before
    }
    if (next == kRaisingStartLength || opcode != kRaisingStart[next].opcode ||
        argument != kRaisingStart[next].argument) {
      return false;
    }
    ++next;
  }
  return next == kRaisingStartLength;
}

// Fails the import: the running interpreter's code object format is not
// the one the module writes. what names the part that differs.
void unknown_format(const char* what) noexcept {
  const unsigned long version = Py_Version;
  PyErr_Format(PyExc_ImportError, message::unknown_code_format, text::module_name,
               static_cast<int>((version >> 24) & 0xFF), static_cast<int>((version >> 16) & 0xFF),
               what, PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

// The code object's instructions. The refresh runs as native code, so they
// only have to be safe to run: a function built on this code object raises
// AssertionError at once, as one on PyCode_NewEmpty's code objects does,
// and every other unit is a NOP, so that instrumenting them (sys.monitoring)
// is sound. The raising start is the running interpreter's own, taken from
// an empty code object that it makes.
PyObject* make_instructions() noexcept {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(text::file_name, text::function_name, kFirstLine)));
  if (!empty) {
    return nullptr;
  }
  Ref start = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
  if (!start) {
    return nullptr;
  }
  const auto* start_bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(start.get()));
  const auto start_size = static_cast<std::size_t>(PyBytes_GET_SIZE(start.get()));
  if (!is_raising_start(start_bytes, start_size)) {
    unknown_format(format_part::instructions);
    return nullptr;
  }
  Ref instructions =
      Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kInstructionSize)));
  if (!instructions) {
    return nullptr;
  }
  char* units = PyBytes_AS_STRING(instructions.get());
  for (std::size_t at = 0; at < kInstructionSize; at += kUnitSize) {
    units[at] = static_cast<char>(NOP);
    units[at + 1] = 0;
  }
  std::memcpy(units, start_bytes, start_size);
  return instructions.release();
}

// Whether the running interpreter reads the location table as written: the
// position of every covered code unit, through its own decoder.
bool reads_positions_as_written(PyCodeObject* code) noexcept {
  int unit = 0;
  for (const LinePositions& positions : kPositions) {
    for (int i = 0; i < positions.count; ++i, ++unit) {
      const int start = positions.columns[i];
      const int end = end_of(positions, i);
      int line = 0;
      int column = 0;
      int end_line = 0;
      int end_column = 0;
      if (PyCode_Addr2Location(code, unit * static_cast<int>(kUnitSize), &line, &column, &end_line,
                               &end_column) == 0 ||
          line != positions.line || end_line != positions.line || column != start ||
          end_column != end) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

PyObject* make_location_table() noexcept {
  return PyBytes_FromStringAndSize(kLocationTable.data(),
                                   static_cast<Py_ssize_t>(kLocationTable.size()));
}

PyObject* make_code_object(int argcount, int posonlyargcount, int kwonlyargcount, int nlocals,
                           int flags, int firstlineno, PyObject* const* varnames,
                           PyObject* filename, PyObject* function_name,
                           PyObject* location_table) noexcept {
  Ref names = Ref::steal(PyTuple_New(nlocals));
  if (!names) {
    return nullptr;
  }
  for (int i = 0; i < nlocals; ++i) {
    PyTuple_SET_ITEM(names.get(), i, Py_NewRef(varnames[i]));
  }
  Ref instructions = Ref::steal(make_instructions());
  if (!instructions) {
    return nullptr;
  }
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
      argcount, posonlyargcount, kwonlyargcount, nlocals, 0, flags, instructions.get(),
      state.empty_tuple, state.empty_tuple, names.get(), state.empty_tuple, state.empty_tuple,
      filename, function_name, function_name, firstlineno, location_table, state.empty_bytes)));
  if (!code) {
    return nullptr;
  }
  if (Py_SIZE(code.get()) != static_cast<Py_ssize_t>(kUnitCount)) {
    unknown_format(format_part::instructions);
    return nullptr;
  }
  if (!reads_positions_as_written(reinterpret_cast<PyCodeObject*>(code.get()))) {
    unknown_format(format_part::location_table);
    return nullptr;
  }
  return code.release();
}

int ensure_function_types() noexcept {
  if (state.function_metatype == nullptr) {
    PyObject* metatype = PyType_FromMetaclass(nullptr, nullptr, &metatype_spec,
                                              reinterpret_cast<PyObject*>(&PyType_Type));
    if (metatype == nullptr) {
      return -1;
    }
    state.function_metatype = reinterpret_cast<PyTypeObject*>(metatype);
  }
  if (state.function_type == nullptr) {
    PyObject* type =
        PyType_FromMetaclass(state.function_metatype, nullptr, &function_spec, nullptr);
    if (type == nullptr) {
      return -1;
    }
    state.function_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return 0;
}

PyObject* make_function(PyObject* qualname, PyObject* module_name, PyObject* globals,
                        PyObject* code) noexcept {
  FunctionObject* function = PyObject_GC_New(FunctionObject, state.function_type);
  if (function == nullptr) {
    return nullptr;
  }
  function->method = &refresh_method;
  function->self = reinterpret_cast<PyObject*>(function);
  function->module = Py_NewRef(module_name);
  function->weakrefs = nullptr;
  function->vectorcall = function_vectorcall;
  function->name = nullptr;
  function->qualname = Py_NewRef(qualname);
  function->doc = nullptr;
  function->globals = Py_NewRef(globals);
  function->code = Py_NewRef(code);
  function->flags = 0;
  function->defaults = nullptr;
  function->kwdefaults = nullptr;
  function->annotations = nullptr;
  function->is_coroutine = nullptr;
  PyObject_GC_Track(function);
  return reinterpret_cast<PyObject*>(function);
}

void set_function_annotations(PyObject* function, PyObject* annotations) noexcept {
  Py_XSETREF(as_function(function)->annotations, annotations);
}

}  // namespace plot_language
