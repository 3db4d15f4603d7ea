// The module frame: module definition, create and exec steps, ModuleState.

#include "plot_language.h"

namespace plot_language {

constinit ModuleState state;

namespace {

constexpr const char* kInternedTexts[] = {
#define PLOT_LANGUAGE_NAME_TEXT(id, text) text,
    PLOT_LANGUAGE_INTERNED_NAMES(PLOT_LANGUAGE_NAME_TEXT)
#undef PLOT_LANGUAGE_NAME_TEXT
};
constexpr const char* kPlainTexts[] = {
#define PLOT_LANGUAGE_NAME_TEXT(id, text) text,
    PLOT_LANGUAGE_PLAIN_STRINGS(PLOT_LANGUAGE_NAME_TEXT)
#undef PLOT_LANGUAGE_NAME_TEXT
};
static_assert(sizeof(kInternedTexts) / sizeof(kInternedTexts[0]) == kInternedCount);
static_assert(sizeof(kPlainTexts) / sizeof(kPlainTexts[0]) == kPlainCount);

constexpr const char kModuleDoc[] =
    "Refresh cached S-parameter plots when their display language changes.";

// The code object's local names: parameters, the refresh's own names in the
// order of their first binding, then each collecting step's loop names.
constexpr Name kLocalNames[] = {
    Name::tab,      Name::plot, Name::redraw,  Name::axes,  Name::limits, Name::visibility,
    Name::new_axes, Name::axis, Name::visible, Name::view,  Name::line,   Name::selected,
    Name::axis,     Name::axis, Name::line,    Name::label, Name::line,
};
constexpr int kLocalCount = sizeof(kLocalNames) / sizeof(kLocalNames[0]);
static_assert(kLocalCount == 17);

// Replaces a ModuleState field; what an earlier, failed import left there
// is dropped.
void store(PyObject*& field, PyObject* value) noexcept {
  PyObject* old = field;
  field = value;
  Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Create step

PyObject* module_create(PyObject* spec, PyModuleDef* /*definition*/) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    return nullptr;
  }
  // Interpreters with their own GIL can run this step at the same time: one
  // exchange settles the owner, so no second interpreter can ever pass.
  std::int64_t owner = -1;
  if (!state.owner_interpreter_id.compare_exchange_strong(owner, id) && owner != id) {
    PyErr_SetString(PyExc_ImportError, message::interpreter_change);
    return nullptr;
  }
  if (state.module != nullptr) {
    return Py_NewRef(state.module);
  }

  // The spec's attributes are host code, during which the caller may drop
  // its own reference to the spec (a functools.partial of
  // _imp.create_dynamic changing its state): the step holds one of its own.
  const Ref held_spec = Ref::borrow(spec);
  Ref module_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!module_name) {
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_NewObject(module_name.get()));
  module_name.reset();
  if (!module) {
    return nullptr;
  }
  PyObject* namespace_dict = PyModule_GetDict(module.get());
  if (namespace_dict == nullptr) {
    return nullptr;
  }

  struct Copy {
    const char* from;
    const char* to;
    bool skip_none;
  };
  static constexpr Copy kCopies[] = {
      {"loader", "__loader__", false},
      {"origin", "__file__", false},
      {"parent", "__package__", false},
      {"submodule_search_locations", "__path__", true},
  };
  for (const Copy& copy : kCopies) {
    PyObject* raw = nullptr;
    const int found = PyObject_GetOptionalAttrString(spec, copy.from, &raw);
    Ref value = Ref::steal(raw);
    if (found < 0) {
      return nullptr;
    }
    if (found == 0 || (copy.skip_none && value.get() == Py_None)) {
      continue;
    }
    if (PyDict_SetItemString(namespace_dict, copy.to, value.get()) < 0) {
      return nullptr;
    }
  }
  return module.release();
}

// ---------------------------------------------------------------------------
// Exec step

int check_runtime_version() noexcept {
  const unsigned long version = Py_Version;
  constexpr unsigned long compiled = (PY_MAJOR_VERSION << 24) | (PY_MINOR_VERSION << 16);
  if ((version & 0xFFFF0000UL) == compiled) {
    return 0;
  }
  char text[200];
  PyOS_snprintf(text, sizeof text, message::version_mismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                text::module_name, message::version_mismatch_verb,
                static_cast<int>((version >> 24) & 0xFF), static_cast<int>((version >> 16) & 0xFF));
  return PyErr_WarnEx(nullptr, text, 1);
}

// Makes and hashes one string per text into fields[].
int make_strings(const char* const* texts, int count, bool intern, PyObject** fields) noexcept {
  for (int i = 0; i < count; ++i) {
    PyObject* text = intern ? PyUnicode_InternFromString(texts[i]) : PyUnicode_FromString(texts[i]);
    if (text == nullptr) {
      return -1;
    }
    store(fields[i], text);
    if (PyObject_Hash(text) == -1) {
      return -1;
    }
  }
  return 0;
}

int make_names() noexcept {
  if (make_strings(kInternedTexts, kInternedCount, true, state.names) < 0 ||
      make_strings(kPlainTexts, kPlainCount, false, state.plain) < 0) {
    return -1;
  }
  PyObject* table = make_location_table();
  if (table == nullptr) {
    return -1;
  }
  store(state.location_table, table);
  return PyObject_Hash(table) == -1 ? -1 : 0;
}

// Registers the module under its full name unless an entry exists (it is
// never replaced); *stored tells whether this call made the entry. A lookup
// error fails the step: taken for a missing entry, it would replace one.
int register_module(PyObject* module, bool* stored) noexcept {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* existing = nullptr;
  const int found = PyDict_GetItemRef(modules, name(Name::module_name), &existing);
  Py_XDECREF(existing);
  if (found != 0) {
    return found;
  }
  if (PyDict_SetItem(modules, name(Name::module_name), module) < 0) {
    return -1;
  }
  *stored = true;
  return 0;
}

// After a failed exec: removes the entry that register_module made, if it
// still holds this module, so that a later import tries again instead of
// finding the half-made module. The failure being reported stays set.
void unregister_module(PyObject* module) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* entry = nullptr;
  if (PyDict_GetItemRef(modules, name(Name::module_name), &entry) > 0 && entry == module) {
    (void)PyDict_DelItem(modules, name(Name::module_name));
  }
  Py_XDECREF(entry);
  PyErr_Clear();  // a failure here must not replace the one being reported
  PyErr_SetRaisedException(raised);
}

int fetch_zip() noexcept {
  PyObject* raw = nullptr;
  const int found = PyObject_GetOptionalAttr(state.builtins, name(Name::zip), &raw);
  if (found < 0) {
    return -1;
  }
  if (found == 0) {
    PyErr_Format(PyExc_NameError, message::name_not_defined, name(Name::zip));
    return -1;
  }
  store(state.zip, raw);
  return 0;
}

int make_refresh_code() noexcept {
  PyObject* varnames[kLocalCount];
  for (int i = 0; i < kLocalCount; ++i) {
    varnames[i] = name(kLocalNames[i]);
  }
  PyObject* code = make_code_object(
      3, 0, 0, kLocalCount, CO_OPTIMIZED | CO_NEWLOCALS, line::definition.number(), varnames,
      plain(PlainString::file_name), name(Name::refresh_cached_plot), state.location_table);
  if (code == nullptr) {
    return -1;
  }
  store(state.code, code);
  return 0;
}

// from <module_name> import <attribute>, into the module namespace. A module
// that is registered and already has the name is used as it is.
int import_name(Name module_id, Name attribute_id) noexcept {
  PyObject* module_name = name(module_id);
  PyObject* attribute = name(attribute_id);

  Ref module = Ref::steal(PyImport_GetModule(module_name));
  if (!module) {
    if (PyErr_Occurred() != nullptr) {
      return -1;
    }
  } else {
    const int has = PyObject_HasAttrWithError(module.get(), attribute);
    if (has < 0) {
      return -1;
    }
    if (has == 0) {
      module.reset();
    }
  }
  if (!module) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
      return -1;
    }
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
      return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(attribute));
    module = Ref::steal(PyImport_ImportModuleLevelObject(module_name, state.module_dict,
                                                         locals.get(), fromlist.get(), 0));
    if (!module) {
      return -1;
    }
  }

  Ref value = Ref::steal(Py_TYPE(module.get())->tp_getattro(module.get(), attribute));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError) != 0) {
    PyErr_Clear();
    // A submodule of that name that is registered but not bound as an attribute.
    const char* registered_name = PyModule_GetName(module.get());
    if (registered_name != nullptr) {
      Ref full_name = Ref::steal(
          PyUnicode_FromFormat("%s%U%U", registered_name, plain(PlainString::dot), attribute));
      if (full_name) {
        value = Ref::steal(PyImport_GetModule(full_name.get()));
      }
    }
  }
  if (!value) {
    PyErr_Format(PyExc_ImportError, message::cannot_import_name, attribute);
    return -1;
  }
  return PyDict_SetItem(state.module_dict, attribute, value.get());
}

// The annotations of refresh_cached_plot, as strings.
PyObject* make_annotations() noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) {
    return nullptr;
  }
  const struct {
    PyObject* key;
    PyObject* value;
  } items[] = {
      {name(Name::tab), name(Name::QWidget)},
      {name(Name::plot), name(Name::PlotWidget)},
      {name(Name::redraw), plain(PlainString::callable_annotation)},
      {name(Name::return_), name(Name::None)},
  };
  for (const auto& item : items) {
    if (PyDict_SetItem(annotations.get(), item.key, item.value) < 0) {
      return nullptr;
    }
  }
  return annotations.release();
}

int define_function() noexcept {
  Ref annotations = Ref::steal(make_annotations());
  if (!annotations) {
    return -1;
  }
  Ref function = Ref::steal(make_function(name(Name::refresh_cached_plot), name(Name::module_name),
                                          state.module_dict, state.code));
  if (!function) {
    return -1;
  }
  (void)PyUnstable_Object_EnableDeferredRefcount(function.get());
  set_function_annotations(function.get(), annotations.release());
  return PyDict_SetItem(state.module_dict, name(Name::refresh_cached_plot), function.get());
}

int bind_test_dict() noexcept {
  Ref test = Ref::steal(PyDict_New());
  if (!test) {
    return -1;
  }
  return PyDict_SetItem(state.module_dict, name(Name::dunder_test), test.get());
}

// How far the exec step came, for the clean-up of a failed one.
struct ExecProgress {
  SourceLine failed_line = line::body;  // the line a failure reports
  bool names_ready = false;             // a traceback entry can be made
  bool registered = false;              // the module was entered in sys.modules
};

// Runs the steps from 3 on, recording in progress how far they came.
int exec_steps(PyObject* module, ExecProgress& progress) noexcept {
  PyObject* namespace_dict = PyModule_GetDict(module);
  if (namespace_dict == nullptr) {
    return -1;
  }
  store(state.module_dict, Py_NewRef(namespace_dict));
  PyObject* builtins = PyImport_AddModuleRef(text::builtins);
  if (builtins == nullptr) {
    return -1;
  }
  store(state.builtins, builtins);
  if (PyObject_SetAttrString(module, text::builtins_key, state.builtins) < 0) {
    return -1;
  }
  if (check_runtime_version() < 0) {
    return -1;
  }
  PyObject* empty_tuple = PyTuple_New(0);
  if (empty_tuple == nullptr) {
    return -1;
  }
  store(state.empty_tuple, empty_tuple);
  PyObject* empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
  if (empty_bytes == nullptr) {
    return -1;
  }
  store(state.empty_bytes, empty_bytes);
  if (make_names() < 0) {
    return -1;
  }
  progress.names_ready = true;

  if (ensure_function_types() < 0 || register_module(module, &progress.registered) < 0 ||
      fetch_zip() < 0 || make_refresh_code() < 0) {
    return -1;
  }
  progress.failed_line = line::import_callable;
  if (import_name(Name::collections_abc, Name::Callable) < 0) {
    return -1;
  }
  progress.failed_line = line::import_qwidget;
  if (import_name(Name::PySide6_QtWidgets, Name::QWidget) < 0) {
    return -1;
  }
  progress.failed_line = line::import_plot_widget;
  if (import_name(Name::plot_canvas, Name::PlotWidget) < 0) {
    return -1;
  }
  progress.failed_line = line::definition;
  if (define_function() < 0) {
    return -1;
  }
  progress.failed_line = line::body;
  return bind_test_dict();
}

int module_exec(PyObject* module) noexcept {
  if (state.module != nullptr) {
    if (state.module == module) {
      return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, message::reinitialisation);
    return -1;
  }
  state.module = Py_NewRef(module);

  ExecProgress progress;
  if (exec_steps(module, progress) == 0) {
    return 0;
  }
  if (state.module_dict != nullptr && progress.names_ready) {
    add_traceback_entry(kInitTracebackName, progress.failed_line);
  }
  if (progress.registered) {
    unregister_module(module);
  }
  PyObject* held = state.module;
  state.module = nullptr;
  Py_DECREF(held);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "plot_language",
    .m_doc = kModuleDoc,
    .m_size = 0,  // all state is process-wide
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace plot_language

// The one external function, declared before it is defined.
PyMODINIT_FUNC PyInit_plot_language(void);

PyMODINIT_FUNC PyInit_plot_language(void) {
  return PyModuleDef_Init(&plot_language::module_definition);
}
