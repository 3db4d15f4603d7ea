// Internal declarations shared by the sources of src.gui.plot_language.
//
// Everything here has hidden visibility; the library exports only
// PyInit_plot_language (see plot_language.map).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace plot_language {

// ---------------------------------------------------------------------------
// Owned references

// A strong reference owned by one local variable. Move-only; built through
// steal() or borrow(); get() lends the pointer, release() hands it to an API
// that steals it. Raw PyObject* elsewhere in this module means borrowed.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (or NULL).
  [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a new reference to a borrowed object (or NULL).
  [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  // Empties the reference first, then drops it: a destructor that runs
  // host code never sees a dangling pointer here.
  void reset() noexcept {
    PyObject* old = object_;
    object_ = nullptr;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names: every identifier the module uses, made once at load.

// Texts also needed as C strings, before the names exist or by C-string APIs.
namespace text {
inline constexpr const char* module_name = "src.gui.plot_language";
inline constexpr const char* function_name = "refresh_cached_plot";
inline constexpr const char* file_name = "src/gui/plot_language";
inline constexpr const char* items = "items";
inline constexpr const char* builtins = "builtins";
inline constexpr const char* builtins_key = "__builtins__";
}  // namespace text

// X(identifier, text). The interned names come first, then the plain strings.
// clang-format off: the tables and the enums they expand into keep one entry a line.
#define PLOT_LANGUAGE_INTERNED_NAMES(X)                         \
  X(module_name, text::module_name)                             \
  X(collections_abc, "collections.abc")                         \
  X(Callable, "Callable")                                       \
  X(PySide6_QtWidgets, "PySide6.QtWidgets")                     \
  X(QWidget, "QWidget")                                         \
  X(plot_canvas, "src.gui.widgets.plot_canvas")                 \
  X(PlotWidget, "PlotWidget")                                   \
  X(zip, "zip")                                                 \
  X(dunder_test, "__test__")                                    \
  X(return_, "return")                                          \
  X(None, "None")                                               \
  X(refresh_cached_plot, text::function_name)                   \
  X(tab, "tab")                                                 \
  X(plot, "plot")                                               \
  X(redraw, "redraw")                                           \
  X(axes, "axes")                                               \
  X(limits, "limits")                                           \
  X(visibility, "visibility")                                   \
  X(new_axes, "new_axes")                                       \
  X(axis, "axis")                                               \
  X(visible, "visible")                                         \
  X(view, "view")                                               \
  X(line, "line")                                               \
  X(selected, "selected")                                       \
  X(label, "label")                                             \
  X(fig, "fig")                                                 \
  X(lines, "lines")                                             \
  X(get_xlim, "get_xlim")                                       \
  X(get_ylim, "get_ylim")                                       \
  X(get_autoscalex_on, "get_autoscalex_on")                     \
  X(get_autoscaley_on, "get_autoscaley_on")                     \
  X(set_xlim, "set_xlim")                                       \
  X(set_ylim, "set_ylim")                                       \
  X(set_autoscalex_on, "set_autoscalex_on")                     \
  X(set_autoscaley_on, "set_autoscaley_on")                     \
  X(set_visible, "set_visible")                                 \
  X(draw_idle, "draw_idle")                                     \
  X(get_visible, "get_visible")                                 \
  X(rebuild_trace_toggles, "_rebuild_trace_toggles")            \
  X(trace_lines, "_trace_lines")                                \
  X(items, text::items)

#define PLOT_LANGUAGE_PLAIN_STRINGS(X)                          \
  X(dot, ".")                                                   \
  X(callable_annotation, "Callable[[], None]")                  \
  X(file_name, text::file_name)

enum class Name : int {
#define PLOT_LANGUAGE_NAME_ENUM(id, text) id,
  PLOT_LANGUAGE_INTERNED_NAMES(PLOT_LANGUAGE_NAME_ENUM)
  interned_count,
#undef PLOT_LANGUAGE_NAME_ENUM
};

enum class PlainString : int {
#define PLOT_LANGUAGE_NAME_ENUM(id, text) id,
  PLOT_LANGUAGE_PLAIN_STRINGS(PLOT_LANGUAGE_NAME_ENUM)
  count,
#undef PLOT_LANGUAGE_NAME_ENUM
};

// clang-format on

inline constexpr int kInternedCount = static_cast<int>(Name::interned_count);
inline constexpr int kPlainCount = static_cast<int>(PlainString::count);

// ---------------------------------------------------------------------------
// Source lines reported by the failure exits.

// A line of the function's Python form. Made only at compile time and only
// from a line number (1 on), so no status built from one can mean success.
class SourceLine {
 public:
  consteval explicit SourceLine(int number) : number_(number > 0 ? number : not_a_line()) {}
  [[nodiscard]] constexpr int number() const noexcept { return number_; }

 private:
  friend class Status;
  // A failed status keeps its line's number: the line again from it.
  struct Kept {};
  constexpr SourceLine(int number, Kept /*unused*/) noexcept : number_(number) {}
  // Not constexpr: reaching it makes the constant expression ill-formed.
  static int not_a_line() noexcept;
  int number_;
};

namespace line {
inline constexpr SourceLine body{1};  // module body, everything but the imports
inline constexpr SourceLine import_callable{4};
inline constexpr SourceLine import_qwidget{5};
inline constexpr SourceLine import_plot_widget{7};
inline constexpr SourceLine definition{10};  // def refresh_cached_plot(...) and its binding
inline constexpr SourceLine capture_axes{22};
inline constexpr SourceLine capture_limits{23};
inline constexpr SourceLine capture_autoscaley{24};
inline constexpr SourceLine capture_visibility{25};
inline constexpr SourceLine redraw{26};
inline constexpr SourceLine capture_new_axes{27};
inline constexpr SourceLine restore_zip{29};
inline constexpr SourceLine line_count{30};
inline constexpr SourceLine restore_lines{31};
inline constexpr SourceLine set_visible{32};
inline constexpr SourceLine set_xlim{33};
inline constexpr SourceLine set_ylim{34};
inline constexpr SourceLine set_autoscalex{35};
inline constexpr SourceLine set_autoscaley{36};
inline constexpr SourceLine toggle_guard{37};
inline constexpr SourceLine toggle_hook{38};
inline constexpr SourceLine toggle_walk{39};
inline constexpr SourceLine repaint{40};
}  // namespace line

// The outcome of a step that can fail: success, or the line that its failure
// reports, with the exception set. Every function that reports a line
// returns one, naming the line at the return that fails; a caller cannot
// drop it unread.
class [[nodiscard]] Status {
 public:
  static constexpr Status ok() noexcept { return Status(0); }
  static constexpr Status fail(SourceLine failed) noexcept { return Status(failed.number()); }
  [[nodiscard]] constexpr bool failed() const noexcept { return line_ != 0; }
  // The failing line; only for a failed status.
  [[nodiscard]] constexpr SourceLine line() const noexcept {
    return SourceLine(line_, SourceLine::Kept{});
  }

 private:
  explicit constexpr Status(int failed_line) noexcept : line_(failed_line) {}
  int line_;  // 0: success
};

// ---------------------------------------------------------------------------
// Messages, in the interpreter's formats.

namespace message {
inline constexpr const char* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char* reinitialisation =
    "Module 'plot_language' has already been imported. Re-initialisation is not supported.";
inline constexpr const char* version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* version_mismatch_verb = "does not match";
// A code object format of the running interpreter that differs from the one
// the module writes: the module name, the runtime version, the part
// (format_part below) and the compile time version.
inline constexpr const char* unknown_code_format =
    "module '%.100s' cannot run on runtime version %d.%d: its code object's %s "
    "is not that of compile time Python version %d.%d";
inline constexpr const char* name_not_defined = "name '%U' is not defined";
inline constexpr const char* cannot_import_name = "cannot import name %S";
inline constexpr const char* positional_count =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char* positional_count_exactly = "exactly";
inline constexpr const char* multiple_values = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* unexpected_keyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* keywords_not_strings = "%.200s() keywords must be strings";
inline constexpr const char* call_keywords_not_strings = "keywords must be strings";
// Appended to the interpreter's RecursionError message, as for its own
// native functions.
inline constexpr const char* recursion_where = " while calling a Python object";
inline constexpr const char* name_not_string = "__name__ must be set to a string object";
inline constexpr const char* qualname_not_string = "__qualname__ must be set to a string object";
inline constexpr const char* defaults_not_tuple = "__defaults__ must be set to a tuple object";
inline constexpr const char* kwdefaults_not_dict = "__kwdefaults__ must be set to a dict object";
inline constexpr const char* annotations_not_dict = "__annotations__ must be set to a dict object";
inline constexpr const char* defaults_ignored =
    "changes to __defaults__ will not currently affect the values used in function calls";
inline constexpr const char* kwdefaults_ignored =
    "changes to __kwdefaults__ will not currently affect the values used in function calls";
inline constexpr const char* too_many_values = "too many values to unpack (expected %zd)";
inline constexpr const char* need_more_values = "need more than %zd value%.1s to unpack";
inline constexpr const char* dict_changed_size = "dictionary changed size during iteration";
inline constexpr const char* none_has_no_attribute = "'NoneType' object has no attribute '%.30s'";
}  // namespace message

namespace format_part {
inline constexpr const char* instructions = "instruction layout";
inline constexpr const char* location_table = "location table";
}  // namespace format_part

// Function names carried by traceback entries.
inline constexpr const char* kRefreshTracebackName = "src.gui.plot_language.refresh_cached_plot";
inline constexpr const char* kInitTracebackName = "init src.gui.plot_language";

// ---------------------------------------------------------------------------
// Process-wide state

struct TracebackCodeEntry {
  PyObject* code;  // strong reference
  std::int32_t line;
};

struct TracebackCodeCache {
  std::int32_t count = 0;
  std::int32_t capacity = 0;
  TracebackCodeEntry* entries = nullptr;  // PyMem_Malloc'd; absent until the first insertion
};

// The one record of the module. Raw strong references, not Refs, whose
// destructors would run after the interpreter has finalised. After a
// successful import nothing releases them: the module lives until the process
// ends. A failed exec drops its hold on the module at once; each other field
// it filled is released when the next import's exec replaces it (store() in
// module.cpp); the function types and the traceback cache, made once, stay.
struct ModuleState {
  // The one field that interpreters other than the owner touch; -1: no owner yet.
  std::atomic<std::int64_t> owner_interpreter_id{-1};
  PyObject* module = nullptr;
  PyObject* module_dict = nullptr;
  PyObject* builtins = nullptr;
  PyObject* zip = nullptr;
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* names[kInternedCount] = {};
  PyObject* plain[kPlainCount] = {};
  PyObject* location_table = nullptr;
  PyTypeObject* function_type = nullptr;
  PyTypeObject* function_metatype = nullptr;
  PyObject* code = nullptr;
  TracebackCodeCache traceback_cache;
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);
extern ModuleState state;

inline PyObject* name(Name id) noexcept { return state.names[static_cast<int>(id)]; }
inline PyObject* plain(PlainString id) noexcept { return state.plain[static_cast<int>(id)]; }

// ---------------------------------------------------------------------------
// Entry points between the sources

// function.cpp: the function type, the function object and its code object.
int ensure_function_types() noexcept;
PyObject* make_location_table() noexcept;
PyObject* make_code_object(int argcount, int posonlyargcount, int kwonlyargcount, int nlocals,
                           int flags, int firstlineno, PyObject* const* varnames,
                           PyObject* filename, PyObject* function_name,
                           PyObject* location_table) noexcept;
PyObject* make_function(PyObject* qualname, PyObject* module_name, PyObject* globals,
                        PyObject* code) noexcept;
// Hands the annotations dict over to the function (steals the reference).
void set_function_annotations(PyObject* function, PyObject* annotations) noexcept;

// refresh.cpp: the body of refresh_cached_plot; the three objects are borrowed
// from the binding, which owns them until the body has returned.
PyObject* refresh_cached_plot(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept;

// toggles.cpp: the trace toggle rebuild.
Status rebuild_trace_toggles(PyObject* tab, Py_ssize_t captured_axes) noexcept;

// traceback.cpp: one traceback entry for the current exception.
void add_traceback_entry(const char* function_name, SourceLine line) noexcept;

// Shared helpers (refresh.cpp and toggles.cpp).

// Calls obj.<method>(*args) through the one-step method call; args[0] is obj.
inline PyObject* call_method(Name method, PyObject* const* args, std::size_t count) noexcept {
  return PyObject_VectorcallMethod(name(method), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}
inline PyObject* call_method0(Name method, PyObject* self) noexcept {
  PyObject* args[1] = {self};
  return call_method(method, args, 1);
}
inline PyObject* call_method1(Name method, PyObject* self, PyObject* argument) noexcept {
  PyObject* args[2] = {self, argument};
  return call_method(method, args, 2);
}

// Walks an iterable: exact lists and tuples by index (their length re-read
// before each element, as host code may resize them), anything else
// through its iterator.
class Walker {
 public:
  // 0, or -1 when no iterator can be had.
  int start(PyObject* iterable) noexcept {
    position_ = 0;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
      indexed_ = true;
      source_ = Ref::borrow(iterable);
      return 0;
    }
    indexed_ = false;
    source_ = Ref::steal(PyObject_GetIter(iterable));
    return source_ ? 0 : -1;
  }

  // Hands each element in turn to visit(Ref& element), which returns a
  // Status and may let the element go early; stops at the first failure. A
  // failure of the walk itself reports walk_line; a raised StopIteration is
  // the end.
  template <typename Visit>
  Status each(SourceLine walk_line, const Visit& visit) noexcept {
    for (;;) {
      Ref element;
      const int more = next(&element);
      if (more < 0) {
        return Status::fail(walk_line);
      }
      if (more == 0) {
        return Status::ok();
      }
      const Status done = visit(element);
      if (done.failed()) {
        return done;
      }
    }
  }

  // Lets go of the walked object.
  void stop() noexcept { source_.reset(); }

 private:
  // 1 with the next element in *item, 0 at the end, -1 on error.
  int next(Ref* item) noexcept {
    PyObject* source = source_.get();
    if (indexed_) {
      if (PyList_CheckExact(source)) {
        if (position_ >= PyList_GET_SIZE(source)) {
          return 0;
        }
        *item = Ref::borrow(PyList_GET_ITEM(source, position_));
      } else {
        if (position_ >= PyTuple_GET_SIZE(source)) {
          return 0;
        }
        *item = Ref::borrow(PyTuple_GET_ITEM(source, position_));
      }
      ++position_;
      return 1;
    }
    PyObject* raw = nullptr;
    const int result = PyIter_NextItem(source, &raw);  // clears a raised StopIteration
    *item = Ref::steal(raw);
    return result;
  }

  Ref source_;
  Py_ssize_t position_ = 0;
  bool indexed_ = false;
};

enum class UnpackTuples { exact_tuple_or_list, any_tuple };
inline constexpr Py_ssize_t kMaxUnpacked = 3;
// Unpacks item into exactly count values (count <= kMaxUnpacked), with the
// module's unpacking messages. Returns 0 or -1; on failure values[] keeps
// what it held.
int unpack(PyObject* item, Ref* values, Py_ssize_t count, UnpackTuples rule) noexcept;

}  // namespace plot_language
