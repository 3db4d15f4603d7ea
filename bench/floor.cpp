// Benchmark-only extension "floor": the host calls of refresh_cached_plot and
// nothing else.
//
// It makes the same calls on the tab, the plot widget, the figure, its axes
// and their lines, in the same order, as src.gui.plot_language does, toggle
// step included, and hands every captured value back to its setter. What it
// keeps between the calls is only what handing the values back needs: the
// captured values in a flat buffer (on the stack while it fits), one count
// per axes, and the toggle dict that the hook receives. No lists or tuples of
// its own, no zip, no traceback entries. So its time bounds what any
// implementation of the refresh can reach on the same hosts.
//
// Never installed; built only with -Dbench=true.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Names, interned once at load. Raw strong references kept until the process
// ends, like every long-lived object of an extension module.

enum Name : int {
  kFig,
  kAxes,
  kLines,
  kGetXlim,
  kGetYlim,
  kGetAutoscalexOn,
  kGetAutoscaleyOn,
  kGetVisible,
  kSetVisible,
  kSetXlim,
  kSetYlim,
  kSetAutoscalexOn,
  kSetAutoscaleyOn,
  kDrawIdle,
  kRebuildTraceToggles,
  kTraceLines,
  kItems,
  kTab,
  kPlot,
  kRedraw,
  kNameCount,
};

constexpr const char* kNameText[kNameCount] = {
    "fig",       "axes",         "lines",
    "get_xlim",  "get_ylim",     "get_autoscalex_on",
    "get_autoscaley_on",         "get_visible",
    "set_visible",               "set_xlim",
    "set_ylim",  "set_autoscalex_on", "set_autoscaley_on",
    "draw_idle", "_rebuild_trace_toggles", "_trace_lines",
    "items",     "tab",          "plot",
    "redraw",
};

PyObject* names[kNameCount];

inline PyObject* call0(Name method, PyObject* self) noexcept {
  PyObject* args[1] = {self};
  return PyObject_VectorcallMethod(names[method], args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

inline PyObject* call1(Name method, PyObject* self, PyObject* argument) noexcept {
  PyObject* args[2] = {self, argument};
  return PyObject_VectorcallMethod(names[method], args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// Calls a setter-like method and drops its result. 0 or -1.
inline int call1_drop(Name method, PyObject* self, PyObject* argument) noexcept {
  PyObject* result = call1(method, self, argument);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// ---------------------------------------------------------------------------
// A growable array of T, inline while it has at most N entries.

template <typename T, Py_ssize_t N>
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (data_ != inline_) PyMem_Free(data_);
  }

  // 0, or -1 with MemoryError set.
  int push(T value) noexcept {
    if (size_ == capacity_ && grow(capacity_ * 2) < 0) return -1;
    data_[size_++] = value;
    return 0;
  }
  // Makes room for extra more entries at once. 0, or -1 with MemoryError set.
  int reserve(Py_ssize_t extra) noexcept {
    return size_ + extra <= capacity_ ? 0 : grow(size_ + extra);
  }
  T operator[](Py_ssize_t index) const noexcept { return data_[index]; }
  Py_ssize_t size() const noexcept { return size_; }

 protected:
  T* data_ = inline_;
  Py_ssize_t size_ = 0;

 private:
  int grow(Py_ssize_t capacity) noexcept {
    T* data;
    if (data_ == inline_) {
      data = static_cast<T*>(PyMem_Malloc(static_cast<std::size_t>(capacity) * sizeof(T)));
      if (data != nullptr) std::memcpy(data, inline_, sizeof inline_);
    } else {
      data = static_cast<T*>(
          PyMem_Realloc(data_, static_cast<std::size_t>(capacity) * sizeof(T)));
    }
    if (data == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    data_ = data;
    capacity_ = capacity;
    return 0;
  }

  T inline_[static_cast<std::size_t>(N)];
  Py_ssize_t capacity_ = N;
};

// Owns the objects pushed into it (push steals the reference, also on failure).
template <Py_ssize_t N>
class Values : public Buffer<PyObject*, N> {
 public:
  ~Values() {
    for (Py_ssize_t i = 0; i < this->size_; ++i) Py_DECREF(this->data_[i]);
  }
  int push(PyObject* value) noexcept {
    if (Buffer<PyObject*, N>::push(value) < 0) {
      Py_DECREF(value);
      return -1;
    }
    return 0;
  }
};

// An owned reference released at scope exit.
class Owned {
 public:
  explicit Owned(PyObject* object = nullptr) noexcept : object_(object) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Py_XDECREF(object_); }
  void reset(PyObject* object = nullptr) noexcept {
    PyObject* old = object_;
    object_ = object;
    Py_XDECREF(old);
  }
  PyObject* get() const noexcept { return object_; }

 private:
  PyObject* object_;
};

// Walks an iterable: exact lists and tuples by index with the length read
// before each element, anything else through its iterator.
class Walk {
 public:
  Walk() noexcept = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Borrows iterable for the walk's lifetime when indexed. 0 or -1.
  int start(PyObject* iterable) noexcept {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
      Py_INCREF(iterable);
      source_.reset(iterable);
      indexed_ = true;
      return 0;
    }
    PyObject* iterator = PyObject_GetIter(iterable);
    if (iterator == nullptr) return -1;
    source_.reset(iterator);
    return 0;
  }

  // 1 with a new reference in *item, 0 at the end, -1 on error.
  int next(PyObject** item) noexcept {
    PyObject* source = source_.get();
    if (indexed_) {
      if (PyList_CheckExact(source)) {
        if (position_ >= PyList_GET_SIZE(source)) return 0;
        *item = Py_NewRef(PyList_GET_ITEM(source, position_++));
      } else {
        if (position_ >= PyTuple_GET_SIZE(source)) return 0;
        *item = Py_NewRef(PyTuple_GET_ITEM(source, position_++));
      }
      return 1;
    }
    return PyIter_NextItem(source, item);
  }

 private:
  Owned source_;
  Py_ssize_t position_ = 0;
  bool indexed_ = false;
};

// The figure's axes: the attribute value itself when it is a list or tuple,
// a list built from it otherwise.
PyObject* read_axes(PyObject* plot) noexcept {
  PyObject* figure = PyObject_GetAttr(plot, names[kFig]);
  if (figure == nullptr) return nullptr;
  PyObject* value = PyObject_GetAttr(figure, names[kAxes]);
  Py_DECREF(figure);
  if (value == nullptr) return nullptr;
  PyObject* sequence = PySequence_Fast(value, "axes must be iterable");
  Py_DECREF(value);
  return sequence;
}

// Pairs of a registry walk: a tuple (or subclass) by its items, anything else
// by iteration. Sets *label and *line to new references. 0 or -1.
int unpack_pair(PyObject* pair, PyObject** label, PyObject** line) noexcept {
  if (PyTuple_Check(pair)) {
    if (PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_ValueError, "pair of two expected");
      return -1;
    }
    *label = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
    *line = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
    return 0;
  }
  Owned iterator(PyObject_GetIter(pair));
  if (iterator.get() == nullptr) return -1;
  PyObject* items[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  for (; count < 3; ++count) {
    int got = PyIter_NextItem(iterator.get(), &items[count]);
    if (got < 0) {
      for (int i = 0; i < count; ++i) Py_DECREF(items[i]);
      return -1;
    }
    if (got == 0) break;
  }
  if (count != 2) {
    for (int i = 0; i < count; ++i) Py_DECREF(items[i]);
    PyErr_SetString(PyExc_ValueError, "pair of two expected");
    return -1;
  }
  *label = items[0];
  *line = items[1];
  return 0;
}

// The toggle step: guard, mapping from each registry label to its line's
// get_visible(), hook call. 0 or -1.
int toggles(PyObject* tab, Py_ssize_t captured_axes) noexcept {
  PyObject* hook;
  int has = PyObject_GetOptionalAttr(tab, names[kRebuildTraceToggles], &hook);
  if (has < 0) return -1;
  if (has == 0) return 0;
  Py_DECREF(hook);
  if (captured_axes == 0) return 0;

  Owned mapping(PyDict_New());
  if (mapping.get() == nullptr) return -1;
  Owned registry(PyObject_GetAttr(tab, names[kTraceLines]));
  if (registry.get() == nullptr) return -1;
  if (registry.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
    return -1;
  }

  if (PyDict_CheckExact(registry.get())) {
    PyObject* dict = registry.get();
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t position = 0;
    for (;;) {
      if (PyDict_GET_SIZE(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return -1;
      }
      PyObject* key;
      PyObject* value;
      if (!PyDict_Next(dict, &position, &key, &value)) break;
      Owned label(Py_NewRef(key));
      Owned line(Py_NewRef(value));
      Owned visible(call0(kGetVisible, line.get()));
      if (visible.get() == nullptr) return -1;
      if (PyDict_SetItem(mapping.get(), label.get(), visible.get()) < 0) return -1;
    }
  } else {
    PyObject* self = registry.get();
    Owned pairs(call0(kItems, self));
    if (pairs.get() == nullptr) return -1;
    Walk walk;
    if (walk.start(pairs.get()) < 0) return -1;
    pairs.reset();
    registry.reset();
    for (;;) {
      PyObject* pair;
      int got = walk.next(&pair);
      if (got < 0) return -1;
      if (got == 0) break;
      PyObject* label_ref;
      PyObject* line_ref;
      int unpacked = unpack_pair(pair, &label_ref, &line_ref);
      Py_DECREF(pair);
      if (unpacked < 0) return -1;
      Owned label(label_ref);
      Owned line(line_ref);
      Owned visible(call0(kGetVisible, line.get()));
      if (visible.get() == nullptr) return -1;
      if (PyDict_SetItem(mapping.get(), label.get(), visible.get()) < 0) return -1;
    }
  }
  return call1_drop(kRebuildTraceToggles, tab, mapping.get());
}

// The refresh's host calls; the three objects are borrowed from owned().
PyObject* refresh(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept {
  Owned axes(read_axes(plot));
  if (axes.get() == nullptr) return nullptr;
  // The sequence may be the figure's own list, which host code could change
  // under the walk: each axes is held while it is used, and a list that
  // shrank between the two capture walks is refused.
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(axes.get());

  // Limits and autoscale flags, four per axes.
  Values<64> limits;
  if (limits.reserve(4 * count) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count && i < PySequence_Fast_GET_SIZE(axes.get()); ++i) {
    Owned axis(Py_NewRef(PySequence_Fast_GET_ITEM(axes.get(), i)));
    PyObject* value = call0(kGetXlim, axis.get());
    if (value == nullptr || limits.push(value) < 0) return nullptr;
    value = call0(kGetYlim, axis.get());
    if (value == nullptr || limits.push(value) < 0) return nullptr;
    value = call0(kGetAutoscalexOn, axis.get());
    if (value == nullptr || limits.push(value) < 0) return nullptr;
    value = call0(kGetAutoscaleyOn, axis.get());
    if (value == nullptr || limits.push(value) < 0) return nullptr;
  }

  // Visibility, with the number of values taken per axes.
  Values<256> visibility;
  Buffer<Py_ssize_t, 16> taken;
  if (taken.reserve(count) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (limits.size() != 4 * count || i >= PySequence_Fast_GET_SIZE(axes.get())) {
      PyErr_SetString(PyExc_RuntimeError, "axes changed during capture");
      return nullptr;
    }
    Owned lines(PyObject_GetAttr(PySequence_Fast_GET_ITEM(axes.get(), i), names[kLines]));
    if (lines.get() == nullptr) return nullptr;
    Walk walk;
    if (walk.start(lines.get()) < 0) return nullptr;
    Py_ssize_t before = visibility.size();
    // A list or tuple tells its size: one allocation instead of doubling.
    if (PyList_CheckExact(lines.get()) || PyTuple_CheckExact(lines.get())) {
      if (visibility.reserve(Py_SIZE(lines.get())) < 0) return nullptr;
    }
    for (;;) {
      PyObject* line;
      int got = walk.next(&line);
      if (got < 0) return nullptr;
      if (got == 0) break;
      PyObject* value = call0(kGetVisible, line);
      Py_DECREF(line);
      if (value == nullptr || visibility.push(value) < 0) return nullptr;
    }
    if (taken.push(visibility.size() - before) < 0) return nullptr;
  }

  PyObject* drawn = PyObject_CallNoArgs(redraw);
  if (drawn == nullptr) return nullptr;
  Py_DECREF(drawn);

  Owned new_axes(read_axes(plot));
  if (new_axes.get() == nullptr) return nullptr;

  if (PySequence_Fast_GET_SIZE(new_axes.get()) == count) {
    Py_ssize_t offset = 0;
    Py_ssize_t restored = 0;
    for (Py_ssize_t i = 0; i < count && i < PySequence_Fast_GET_SIZE(new_axes.get()); ++i) {
      Owned held(Py_NewRef(PySequence_Fast_GET_ITEM(new_axes.get(), i)));
      PyObject* axis = held.get();
      const Py_ssize_t captured = taken[i];
      PyObject* lines = PyObject_GetAttr(axis, names[kLines]);
      if (lines == nullptr) return nullptr;
      Py_ssize_t length = PyObject_Size(lines);
      Py_DECREF(lines);
      if (length < 0) return nullptr;
      if (length == captured) {
        Owned again(PyObject_GetAttr(axis, names[kLines]));
        if (again.get() == nullptr) return nullptr;
        Walk walk;
        if (walk.start(again.get()) < 0) return nullptr;
        // As zip(lines, visible): the next line is taken before the captured
        // values are known to be exhausted.
        for (Py_ssize_t k = 0;; ++k) {
          PyObject* line;
          int got = walk.next(&line);
          if (got < 0) return nullptr;
          if (got == 0) break;
          if (k == captured) {
            Py_DECREF(line);
            break;
          }
          int failed = call1_drop(kSetVisible, line, visibility[offset + k]);
          Py_DECREF(line);
          if (failed < 0) return nullptr;
        }
      }
      offset += captured;
      if (call1_drop(kSetXlim, axis, limits[4 * i]) < 0 ||
          call1_drop(kSetYlim, axis, limits[4 * i + 1]) < 0)
        return nullptr;
      restored = i + 1;
    }
    // The autoscale flags after every limit, on the same axes in the same
    // order: the sequence still holds them.
    for (Py_ssize_t i = 0; i < restored && i < PySequence_Fast_GET_SIZE(new_axes.get()); ++i) {
      Owned held(Py_NewRef(PySequence_Fast_GET_ITEM(new_axes.get(), i)));
      if (call1_drop(kSetAutoscalexOn, held.get(), limits[4 * i + 2]) < 0 ||
          call1_drop(kSetAutoscaleyOn, held.get(), limits[4 * i + 3]) < 0)
        return nullptr;
    }
  }

  if (toggles(tab, count) < 0) return nullptr;

  PyObject* painted = call0(kDrawIdle, plot);
  if (painted == nullptr) return nullptr;
  Py_DECREF(painted);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The callable: a method descriptor with a vectorcall entry, so that plain,
// keyword and method-style calls all take the interpreter's fast routes, as
// they do for the module's own function object.

struct FloorFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
};

// The refresh with one strong reference to each argument for the whole call,
// as any implementation needs: the caller may drop its own while host code
// runs.
PyObject* owned(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept {
  Py_INCREF(tab);
  Py_INCREF(plot);
  Py_INCREF(redraw);
  PyObject* result = refresh(tab, plot, redraw);
  Py_DECREF(tab);
  Py_DECREF(plot);
  Py_DECREF(redraw);
  return result;
}

// Position of a keyword among tab, plot, redraw, or -1.
int parameter_index(PyObject* keyword) noexcept {
  for (int i = 0; i < 3; ++i)
    if (keyword == names[kTab + i]) return i;
  for (int i = 0; i < 3; ++i) {
    if (PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, names[kTab + i]) == 0) return i;
  }
  return -1;
}

PyObject* floor_vectorcall(PyObject*, PyObject* const* args, std::size_t nargsf,
                           PyObject* kwnames) noexcept {
  Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr) {
    if (positional != 3) {
      PyErr_Format(PyExc_TypeError, "refresh_cached_plot() takes 3 arguments (%zd given)",
                   positional);
      return nullptr;
    }
    return owned(args[0], args[1], args[2]);
  }
  Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
  if (positional > 3 || positional + keywords != 3) {
    PyErr_SetString(PyExc_TypeError, "refresh_cached_plot() takes 3 arguments");
    return nullptr;
  }
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    int index = parameter_index(PyTuple_GET_ITEM(kwnames, k));
    if (index < 0 || bound[index] != nullptr) {
      PyErr_SetString(PyExc_TypeError, "refresh_cached_plot() got a bad keyword argument");
      return nullptr;
    }
    bound[index] = args[positional + k];
  }
  // The binding above runs no host code, so the references are taken here.
  return owned(bound[0], bound[1], bound[2]);
}

PyObject* floor_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

void floor_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

// Callgrind's --dump-before marker: each call ends one measured segment of
// run.py --callgrind. Its body is its own so that no other function is
// folded into it.
Py_ssize_t marks = 0;

}  // namespace

extern "C" {
__attribute__((noinline)) static PyObject* plot_language_bench_mark(PyObject*, PyObject*) noexcept {
  return PyLong_FromSsize_t(++marks);
}
}

namespace {

PyMethodDef floor_functions[] = {
    {"mark", plot_language_bench_mark, METH_NOARGS,
     "Ends a measured segment under callgrind (--dump-before); returns the count."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef floor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FloorFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot floor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(floor_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(floor_descr_get)},
    {Py_tp_members, floor_members},
    {0, nullptr},
};

PyType_Spec floor_spec = {
    "floor.FloorFunction",
    static_cast<int>(sizeof(FloorFunction)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    floor_slots,
};

int floor_exec(PyObject* module) noexcept {
  for (int i = 0; i < kNameCount; ++i) {
    if (names[i] != nullptr) continue;
    names[i] = PyUnicode_InternFromString(kNameText[i]);
    if (names[i] == nullptr) return -1;
  }
  PyObject* type = PyType_FromModuleAndSpec(module, &floor_spec, nullptr);
  if (type == nullptr) return -1;
  FloorFunction* function = PyObject_New(FloorFunction, reinterpret_cast<PyTypeObject*>(type));
  Py_DECREF(type);
  if (function == nullptr) return -1;
  function->vectorcall = floor_vectorcall;
  return PyModule_Add(module, "refresh_cached_plot", reinterpret_cast<PyObject*>(function));
}

PyModuleDef_Slot floor_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(floor_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "floor",
    "The host calls of refresh_cached_plot alone: the benchmark's lower bound.",
    0,
    floor_functions,
    floor_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The one external function, declared before it is defined.
PyMODINIT_FUNC PyInit_floor(void);
PyMODINIT_FUNC PyInit_floor(void) { return PyModuleDef_Init(&floor_module); }
