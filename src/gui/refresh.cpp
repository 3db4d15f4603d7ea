// The body of refresh_cached_plot: capture the view, redraw, restore it by
// position, rebuild the trace toggles and ask for a repaint.

#include "plot_language.h"

namespace plot_language {

// ---------------------------------------------------------------------------
// Walking and unpacking

int Walker::start(PyObject* iterable) noexcept {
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

int Walker::next(Ref* item) noexcept {
  PyObject* source = source_.get();
  if (indexed_) {
    // The length is read again each time: host code may resize a list.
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

namespace {

int too_many_values(Py_ssize_t expected) noexcept {
  PyErr_Format(PyExc_ValueError, message::too_many_values, expected);
  return -1;
}

int need_more_values(Py_ssize_t got) noexcept {
  PyErr_Format(PyExc_ValueError, message::need_more_values, got, got == 1 ? "" : "s");
  return -1;
}

int unpack_stored(PyObject* const* items, Py_ssize_t size, Ref* values, Py_ssize_t count) noexcept {
  if (size > count) {
    return too_many_values(count);
  }
  if (size < count) {
    return need_more_values(size);
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    values[i] = Ref::borrow(items[i]);
  }
  return 0;
}

}  // namespace

int unpack(PyObject* item, Ref* values, Py_ssize_t count, UnpackTuples rule) noexcept {
  const bool stored_tuple =
      rule == UnpackTuples::any_tuple ? PyTuple_Check(item) : PyTuple_CheckExact(item);
  if (stored_tuple) {
    return unpack_stored(&PyTuple_GET_ITEM(item, 0), PyTuple_GET_SIZE(item), values, count);
  }
  if (rule == UnpackTuples::exact_tuple_or_list && PyList_CheckExact(item)) {
    return unpack_stored(&PyList_GET_ITEM(item, 0), PyList_GET_SIZE(item), values, count);
  }
  Ref iterator = Ref::steal(PyObject_GetIter(item));
  if (!iterator) {
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* raw = nullptr;
    const int got = PyIter_NextItem(iterator.get(), &raw);
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      return need_more_values(i);
    }
    values[i] = Ref::steal(raw);
  }
  PyObject* extra = nullptr;
  const int got = PyIter_NextItem(iterator.get(), &extra);
  Py_XDECREF(extra);
  if (got < 0) {
    return -1;
  }
  return got ? too_many_values(count) : 0;
}

namespace {

// ---------------------------------------------------------------------------
// Capture

// fig.axes of plot, as a list private to the call: an exact list that nothing
// else holds is taken over, anything else copied as list() would.
PyObject* capture_axes(PyObject* plot) noexcept {
  Ref figure = Ref::steal(PyObject_GetAttr(plot, name(Name::fig)));
  if (!figure) {
    return nullptr;
  }
  Ref value = Ref::steal(PyObject_GetAttr(figure.get(), name(Name::axes)));
  figure.reset();
  if (!value) {
    return nullptr;
  }
  if (PyList_CheckExact(value.get()) && PyUnstable_Object_IsUniquelyReferenced(value.get())) {
    return value.release();
  }
  return PySequence_List(value.get());
}

// Builds a list made with room for `reserved` items: fills the reserved slots
// first, appends beyond them. Host code runs while the list is being filled,
// so the collector does not track it until it is finished: gc.get_objects()
// must never hand out a list with empty slots.
class ListFiller {
 public:
  explicit ListFiller(Py_ssize_t reserved) noexcept
      : list_(Ref::steal(PyList_New(reserved))), reserved_(reserved) {
    if (list_) {
      PyObject_GC_UnTrack(list_.get());
    }
  }
  bool ok() const noexcept { return static_cast<bool>(list_); }
  int add(PyObject* value) noexcept {
    if (filled_ < reserved_) {
      PyList_SET_ITEM(list_.get(), filled_++, value);
      return 0;
    }
    ++filled_;
    const int appended = PyList_Append(list_.get(), value);
    Py_DECREF(value);
    return appended;
  }
  // The finished list; reserved slots never filled are dropped.
  PyObject* finish() noexcept {
    if (filled_ < reserved_) {
      Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list_.get()), filled_);
    }
    PyObject_GC_Track(list_.get());
    return list_.release();
  }

 private:
  Ref list_;
  Py_ssize_t reserved_;
  Py_ssize_t filled_ = 0;
};

// One 4-tuple (xlim, ylim, autoscalex, autoscaley) per axes.
PyObject* capture_limits(PyObject* axes, int* failed_line) noexcept {
  const Py_ssize_t count = PyList_GET_SIZE(axes);
  ListFiller limits(count);
  *failed_line = line::capture_limits;
  if (!limits.ok()) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* axis = PyList_GET_ITEM(axes, i);
    Ref xlim = Ref::steal(call_method0(Name::get_xlim, axis));
    if (!xlim) {
      return nullptr;
    }
    Ref ylim = Ref::steal(call_method0(Name::get_ylim, axis));
    if (!ylim) {
      return nullptr;
    }
    Ref autoscalex = Ref::steal(call_method0(Name::get_autoscalex_on, axis));
    if (!autoscalex) {
      return nullptr;
    }
    Ref autoscaley = Ref::steal(call_method0(Name::get_autoscaley_on, axis));
    if (!autoscaley) {
      *failed_line = line::capture_autoscaley;
      return nullptr;
    }
    PyObject* view = PyTuple_New(4);
    if (view == nullptr) {
      return nullptr;
    }
    PyTuple_SET_ITEM(view, 0, xlim.release());
    PyTuple_SET_ITEM(view, 1, ylim.release());
    PyTuple_SET_ITEM(view, 2, autoscalex.release());
    PyTuple_SET_ITEM(view, 3, autoscaley.release());
    (void)limits.add(view);  // a reserved slot: cannot fail
  }
  return limits.finish();
}

// The get_visible() results of one axes' lines, in iteration order.
PyObject* capture_line_visibility(PyObject* axis) noexcept {
  Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
  if (!lines) {
    return nullptr;
  }
  const Py_ssize_t reserved =
      PyList_CheckExact(lines.get()) || PyTuple_CheckExact(lines.get()) ? Py_SIZE(lines.get()) : 0;
  ListFiller visible(reserved);
  if (!visible.ok()) {
    return nullptr;
  }
  Walker walker;
  if (walker.start(lines.get()) < 0) {
    return nullptr;
  }
  lines.reset();
  for (;;) {
    Ref line_object;
    const int more = walker.next(&line_object);
    if (more < 0) {
      return nullptr;
    }
    if (more == 0) {
      break;
    }
    PyObject* value = call_method0(Name::get_visible, line_object.get());
    if (value == nullptr || visible.add(value) < 0) {
      return nullptr;
    }
  }
  return visible.finish();
}

PyObject* capture_visibility(PyObject* axes) noexcept {
  const Py_ssize_t count = PyList_GET_SIZE(axes);
  ListFiller visibility(count);
  if (!visibility.ok()) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* inner = capture_line_visibility(PyList_GET_ITEM(axes, i));
    if (inner == nullptr) {
      return nullptr;
    }
    (void)visibility.add(inner);  // a reserved slot: cannot fail
  }
  return visibility.finish();
}

// ---------------------------------------------------------------------------
// Restore

bool zip_is_builtin() noexcept {
  return state.zip == reinterpret_cast<PyObject*>(&PyZip_Type);
}

PyObject* call_zip(PyObject* first, PyObject* second, PyObject* third) noexcept {
  PyObject* args[3] = {first, second, third};
  return PyObject_Vectorcall(state.zip, args, third != nullptr ? 3 : 2, nullptr);
}

// Walks the result of a zip call, unpacking each item into N values for
// `each`. Returns 0 at the end, -1 on a failure.
template <Py_ssize_t N, typename Each>
int for_each_zipped(Ref zipped, Each&& each) noexcept {
  Walker walker;
  if (!zipped || walker.start(zipped.get()) < 0) {
    return -1;
  }
  zipped.reset();
  for (;;) {
    Ref item;
    const int more = walker.next(&item);
    if (more <= 0) {
      return more;
    }
    Ref values[N];
    if (unpack(item.get(), values, N, UnpackTuples::exact_tuple_or_list) < 0) {
      return -1;
    }
    item.reset();
    if (each(values) < 0) {
      return -1;
    }
  }
}

int set_line_visibility(PyObject* line_object, PyObject* selected, int* failed_line) noexcept {
  Ref result = Ref::steal(call_method1(Name::set_visible, line_object, selected));
  if (!result) {
    *failed_line = line::set_visible;
    return -1;
  }
  return 0;
}

// Lines 31 and 32: set_visible(selected) on each line of a fresh read of
// axis.lines, zipped with the captured values.
int restore_line_visibility(PyObject* axis, PyObject* visible, int* failed_line) noexcept {
  *failed_line = line::restore_lines;
  Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
  if (!lines) {
    return -1;
  }
  if (zip_is_builtin() && PyList_CheckExact(lines.get()) && PyList_CheckExact(visible)) {
    // What zip would do over two lists: stop at the first exhausted one,
    // re-reading both lengths before each step.
    PyObject* host_lines = lines.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(host_lines) && i < PyList_GET_SIZE(visible); ++i) {
      Ref line_object = Ref::borrow(PyList_GET_ITEM(host_lines, i));
      Ref selected = Ref::borrow(PyList_GET_ITEM(visible, i));
      if (set_line_visibility(line_object.get(), selected.get(), failed_line) < 0) {
        return -1;
      }
    }
    return 0;
  }
  Ref zipped = Ref::steal(call_zip(lines.get(), visible, nullptr));
  lines.reset();
  return for_each_zipped<2>(std::move(zipped), [failed_line](Ref* pair) noexcept {
    return set_line_visibility(pair[0].get(), pair[1].get(), failed_line);
  });
}

struct Setter {
  Name method;
  int line;
};
constexpr Setter kViewSetters[4] = {
    {Name::set_xlim, line::set_xlim},
    {Name::set_ylim, line::set_ylim},
    {Name::set_autoscalex_on, line::set_autoscalex},
    {Name::set_autoscaley_on, line::set_autoscaley},
};

// Lines 30 to 36 for one axes.
int restore_axis(PyObject* axis, PyObject* visible, PyObject* view, int* failed_line) noexcept {
  *failed_line = line::line_count;
  Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
  if (!lines) {
    return -1;
  }
  const Py_ssize_t line_count = PyObject_Size(lines.get());
  lines.reset();
  if (line_count < 0) {
    return -1;
  }
  const Py_ssize_t captured_count =
      PyList_CheckExact(visible) ? PyList_GET_SIZE(visible) : PyObject_Size(visible);
  if (captured_count < 0) {
    return -1;
  }
  if (line_count == captured_count && restore_line_visibility(axis, visible, failed_line) < 0) {
    return -1;
  }
  const bool own_view = PyTuple_CheckExact(view) && PyTuple_GET_SIZE(view) == 4;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    *failed_line = kViewSetters[i].line;
    Ref value = own_view ? Ref::borrow(PyTuple_GET_ITEM(view, i))
                         : Ref::steal(PySequence_GetItem(view, i));
    if (!value) {
      return -1;
    }
    Ref result = Ref::steal(call_method1(kViewSetters[i].method, axis, value.get()));
    if (!result) {
      return -1;
    }
  }
  return 0;
}

int restore(PyObject* new_axes, PyObject* visibility, PyObject* limits, int* failed_line) noexcept {
  if (zip_is_builtin()) {
    // All three are lists private to the call and of one length, so walking
    // them by index is what zip would do.
    const Py_ssize_t count = PyList_GET_SIZE(new_axes);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (restore_axis(PyList_GET_ITEM(new_axes, i), PyList_GET_ITEM(visibility, i),
                       PyList_GET_ITEM(limits, i), failed_line) < 0) {
        return -1;
      }
    }
    return 0;
  }
  *failed_line = line::restore_zip;
  Ref zipped = Ref::steal(call_zip(new_axes, visibility, limits));
  return for_each_zipped<3>(std::move(zipped), [failed_line](Ref* triple) noexcept {
    if (restore_axis(triple[0].get(), triple[1].get(), triple[2].get(), failed_line) < 0) {
      return -1;
    }
    *failed_line = line::restore_zip;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// The refresh

PyObject* refresh_steps(PyObject* tab, PyObject* plot, PyObject* redraw, int* failed_line) noexcept {
  *failed_line = line::capture_axes;
  Ref axes = Ref::steal(capture_axes(plot));
  if (!axes) {
    return nullptr;
  }
  Ref limits = Ref::steal(capture_limits(axes.get(), failed_line));
  if (!limits) {
    return nullptr;
  }
  *failed_line = line::capture_visibility;
  Ref visibility = Ref::steal(capture_visibility(axes.get()));
  if (!visibility) {
    return nullptr;
  }

  *failed_line = line::redraw;
  Ref redrawn = Ref::steal(PyObject_Vectorcall(redraw, nullptr, 0, nullptr));
  if (!redrawn) {
    return nullptr;
  }
  redrawn.reset();

  *failed_line = line::capture_new_axes;
  Ref new_axes = Ref::steal(capture_axes(plot));
  if (!new_axes) {
    return nullptr;
  }
  // When the number of axes changed, positions cannot be matched.
  if (PyList_GET_SIZE(new_axes.get()) == PyList_GET_SIZE(axes.get()) &&
      restore(new_axes.get(), visibility.get(), limits.get(), failed_line) < 0) {
    return nullptr;
  }
  new_axes.reset();
  limits.reset();
  visibility.reset();

  // The toggle step tests the axes captured before the redraw, which stay
  // alive until the call returns.
  if (rebuild_trace_toggles(tab, PyList_GET_SIZE(axes.get()), failed_line) < 0) {
    return nullptr;
  }

  *failed_line = line::repaint;
  Ref repainted = Ref::steal(call_method0(Name::draw_idle, plot));
  if (!repainted) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* refresh_cached_plot(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept {
  int failed_line = line::capture_axes;
  PyObject* result = refresh_steps(tab, plot, redraw, &failed_line);
  if (result == nullptr) {
    add_traceback_entry(kRefreshTracebackName, failed_line);
  }
  return result;
}

}  // namespace plot_language
