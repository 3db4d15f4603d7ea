// The body of refresh_cached_plot: capture the view, redraw, restore it by
// position, rebuild the trace toggles and ask for a repaint.
//
// The restore pairs axes, visibility and limits through the zip that the
// builtins module held when the module was loaded, as the function's Python
// form would: a host that replaced builtins.zip before the import (to trace
// or to adapt it) sees its zip called with the very lists lines 23 to 25
// build, and whatever it hands out is unpacked and used. Only while that zip
// is the built-in one can nobody tell the lists apart from the captured
// values, so only then are the lists skipped and the snapshot read directly
// (SnapshotAxis); a replaced zip gets the lists, built before the redraw as
// the Python form builds them, and its items drive the restore (ZippedAxis).

#include "plot_language.h"

#include <algorithm>

namespace plot_language {

// ---------------------------------------------------------------------------
// Unpacking

namespace {

int too_many_values(Py_ssize_t expected) noexcept {
  PyErr_Format(PyExc_ValueError, message::too_many_values, expected);
  return -1;
}

int need_more_values(Py_ssize_t got) noexcept {
  PyErr_Format(PyExc_ValueError, message::need_more_values, got, got == 1 ? "" : "s");
  return -1;
}

int unpack_stored(PyObject* const* items, Py_ssize_t size, Ref* taken, Py_ssize_t count) noexcept {
  if (size > count) {
    return too_many_values(count);
  }
  if (size < count) {
    return need_more_values(size);
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    taken[i] = Ref::borrow(items[i]);
  }
  return 0;
}

int unpack_iterated(PyObject* item, Ref* taken, Py_ssize_t count) noexcept {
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
    taken[i] = Ref::steal(raw);
  }
  PyObject* extra = nullptr;
  const int got = PyIter_NextItem(iterator.get(), &extra);
  Py_XDECREF(extra);
  if (got < 0) {
    return -1;
  }
  return got != 0 ? too_many_values(count) : 0;
}

// Takes the count values of item into taken[].
int take_values(PyObject* item, Ref* taken, Py_ssize_t count, UnpackTuples rule) noexcept {
  const bool stored_tuple =
      rule == UnpackTuples::any_tuple ? PyTuple_Check(item) != 0 : PyTuple_CheckExact(item) != 0;
  if (stored_tuple) {
    return unpack_stored(&PyTuple_GET_ITEM(item, 0), PyTuple_GET_SIZE(item), taken, count);
  }
  if (rule == UnpackTuples::exact_tuple_or_list && PyList_CheckExact(item) != 0) {
    return unpack_stored(&PyList_GET_ITEM(item, 0), PyList_GET_SIZE(item), taken, count);
  }
  return unpack_iterated(item, taken, count);
}

}  // namespace

int unpack(PyObject* item, Ref* values, Py_ssize_t count, UnpackTuples rule) noexcept {
  // The values are taken in full before any of the previous ones is
  // released: a release can run host code, which may change a list being
  // read or observe the order.
  Ref taken[kMaxUnpacked];
  if (take_values(item, taken, count, rule) < 0) {
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    values[i] = std::move(taken[i]);
  }
  return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Capture

// fig.axes of plot, as a list private to the call: an exact list that nothing
// else holds is taken over, anything else copied as list() would. Read for
// two lines (22 and 27), so the caller names the line of a failure.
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
  if (PyList_CheckExact(value.get()) && PyUnstable_Object_IsUniquelyReferenced(value.get()) != 0) {
    return value.release();
  }
  return PySequence_List(value.get());
}

// A growable array with room for N elements in place; grows on the heap.
template <typename T, std::size_t N>
class Buffer {
 public:
  // inline_ is left unset: it is written before it is read, and zeroing it
  // would cost every call.
  Buffer() noexcept = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (data_ != inline_) {
      PyMem_Free(data_);
    }
  }
  // Makes room for `more` elements beyond the current size; -1 with
  // MemoryError when it cannot.
  int reserve(Py_ssize_t more) noexcept {
    const std::size_t wanted = size_ + static_cast<std::size_t>(more);
    if (wanted <= capacity_) {
      return 0;
    }
    const std::size_t capacity = std::max(capacity_ * 2, wanted);
    if (capacity > PY_SSIZE_T_MAX / sizeof(T)) {
      PyErr_NoMemory();
      return -1;
    }
    T* data = static_cast<T*>(PyMem_Malloc(capacity * sizeof(T)));
    if (data == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    std::copy_n(data_, size_, data);
    if (data_ != inline_) {
      PyMem_Free(data_);
    }
    data_ = data;
    capacity_ = capacity;
    return 0;
  }
  int push(T value) noexcept {
    if (size_ == capacity_ && reserve(1) < 0) {
      return -1;
    }
    data_[size_++] = value;
    return 0;
  }
  // Into room that reserve() has made.
  void append(T value) noexcept { data_[size_++] = value; }
  T operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] const T* at(std::size_t i) const noexcept { return data_ + i; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  T inline_[N];
  T* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

// Strong references in a growable array, owned by it and released last to
// first when it goes.
template <std::size_t N>
class References {
 public:
  References() noexcept = default;
  References(const References&) = delete;
  References& operator=(const References&) = delete;
  ~References() {
    for (std::size_t i = items_.size(); i > 0; --i) {
      Py_DECREF(items_[i - 1]);
    }
  }
  int reserve(Py_ssize_t more) noexcept { return items_.reserve(more); }
  // Takes over object; on failure it is released.
  int push(PyObject* object) noexcept {
    if (items_.push(object) < 0) {
      Py_DECREF(object);
      return -1;
    }
    return 0;
  }
  // A new reference to object, into room that reserve() has made.
  void append(PyObject* object) noexcept { items_.append(Py_NewRef(object)); }
  PyObject* operator[](std::size_t i) const noexcept { return items_[i]; }
  [[nodiscard]] PyObject* const* at(std::size_t i) const noexcept { return items_.at(i); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }

 private:
  Buffer<PyObject*, N> items_;
};

// What the refresh captures before the redraw, as strong references in one
// array: the view of every axes (xlim, ylim, autoscalex, autoscaley), then
// the visibility values of each axes' lines in turn. Only this call can
// reach them, so while the built-in zip is the one that pairs them up, no
// list or tuple needs to hold them.
class Snapshot {
 public:
  static constexpr Py_ssize_t kViewSize = 4;

  int reserve(Py_ssize_t values) noexcept { return values_.reserve(values); }
  // Takes over value; on failure it is released.
  int push(PyObject* value) noexcept { return values_.push(value); }
  // Marks where the visibility values of the next axes (or the end) begin.
  int mark_lines() noexcept { return starts_.push(static_cast<Py_ssize_t>(values_.size())); }

  [[nodiscard]] PyObject* const* view(Py_ssize_t axis) const noexcept {
    return values_.at(static_cast<std::size_t>(axis * kViewSize));
  }
  [[nodiscard]] PyObject* const* visible(Py_ssize_t axis) const noexcept {
    return values_.at(static_cast<std::size_t>(starts_[static_cast<std::size_t>(axis)]));
  }
  [[nodiscard]] Py_ssize_t visible_count(Py_ssize_t axis) const noexcept {
    const auto i = static_cast<std::size_t>(axis);
    return starts_[i + 1] - starts_[i];
  }
  // Called once the views of all axes are in.
  void end_views() noexcept { view_axes_ = static_cast<Py_ssize_t>(values_.size()) / kViewSize; }
  [[nodiscard]] Py_ssize_t view_axes() const noexcept { return view_axes_; }
  [[nodiscard]] Py_ssize_t visible_axes() const noexcept {
    return starts_.size() == 0 ? 0 : static_cast<Py_ssize_t>(starts_.size()) - 1;
  }

 private:
  References<64> values_;
  Buffer<Py_ssize_t, 9> starts_;
  Py_ssize_t view_axes_ = 0;
};

PyObject* list_of(PyObject* const* items, Py_ssize_t count) noexcept {
  PyObject* list = PyList_New(count);
  if (list != nullptr) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list, i, Py_NewRef(items[i]));
    }
  }
  return list;
}

PyObject* tuple_of(PyObject* const* items, Py_ssize_t count) noexcept {
  PyObject* tuple = PyTuple_New(count);
  if (tuple != nullptr) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    }
  }
  return tuple;
}

// Lines 23 and 24: the four getters of every axes, in order.
Status capture_limits(PyObject* axes, Snapshot* snapshot) noexcept {
  const Py_ssize_t count = PyList_GET_SIZE(axes);
  if (snapshot->reserve(count * Snapshot::kViewSize) < 0) {
    return Status::fail(line::capture_limits);
  }
  // The list is the call's own, but a host that finds it through the
  // collector could still resize it: its length is read again each time.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(axes); ++i) {
    Ref held = Ref::borrow(PyList_GET_ITEM(axes, i));
    PyObject* axis = held.get();
    PyObject* xlim = call_method0(Name::get_xlim, axis);
    if (xlim == nullptr || snapshot->push(xlim) < 0) {
      return Status::fail(line::capture_limits);
    }
    PyObject* ylim = call_method0(Name::get_ylim, axis);
    if (ylim == nullptr || snapshot->push(ylim) < 0) {
      return Status::fail(line::capture_limits);
    }
    PyObject* autoscalex = call_method0(Name::get_autoscalex_on, axis);
    if (autoscalex == nullptr || snapshot->push(autoscalex) < 0) {
      return Status::fail(line::capture_limits);
    }
    PyObject* autoscaley = call_method0(Name::get_autoscaley_on, axis);
    if (autoscaley == nullptr) {
      return Status::fail(line::capture_autoscaley);
    }
    if (snapshot->push(autoscaley) < 0) {
      return Status::fail(line::capture_limits);
    }
  }
  snapshot->end_views();
  return Status::ok();
}

Status capture_visible(PyObject* line_object, Snapshot* snapshot) noexcept {
  PyObject* value = call_method0(Name::get_visible, line_object);
  if (value == nullptr || snapshot->push(value) < 0) {
    return Status::fail(line::capture_visibility);
  }
  return Status::ok();
}

// The common case, walked here rather than through Walker: this loop is the
// hot path of large figures (Walker costs a few percent per line). By index,
// the length read again each time: get_visible() may resize the host's list.
Status capture_list_visibility(PyObject* list, Snapshot* snapshot) noexcept {
  if (snapshot->reserve(PyList_GET_SIZE(list)) < 0) {
    return Status::fail(line::capture_visibility);
  }
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
    Ref line_object = Ref::borrow(PyList_GET_ITEM(list, j));
    const Status done = capture_visible(line_object.get(), snapshot);
    if (done.failed()) {
      return done;
    }
  }
  return Status::ok();
}

// Line 25: get_visible() of every line of every axes, in iteration order.
Status capture_visibility(PyObject* axes, Snapshot* snapshot) noexcept {
  // A mark before each axes' values and one after the last.
  for (Py_ssize_t i = 0;; ++i) {
    const bool end = i >= PyList_GET_SIZE(axes);
    if (snapshot->mark_lines() < 0) {
      return Status::fail(line::capture_visibility);
    }
    if (end) {
      return Status::ok();
    }
    Ref axis = Ref::borrow(PyList_GET_ITEM(axes, i));
    Ref lines = Ref::steal(PyObject_GetAttr(axis.get(), name(Name::lines)));
    axis.reset();
    if (!lines) {
      return Status::fail(line::capture_visibility);
    }
    if (PyList_CheckExact(lines.get())) {
      const Status done = capture_list_visibility(lines.get(), snapshot);
      if (done.failed()) {
        return done;
      }
      continue;
    }
    Walker walker;
    if (walker.start(lines.get()) < 0) {
      return Status::fail(line::capture_visibility);
    }
    lines.reset();
    const Status done =
        walker.each(line::capture_visibility, [snapshot](const Ref& line_object) noexcept {
          return capture_visible(line_object.get(), snapshot);
        });
    if (done.failed()) {
      return done;
    }
  }
}

// What a replaced zip is called with: limits, one 4-tuple per axes, and
// visibility, one list per axes, exactly those that lines 23 to 25 build.
struct ZipLists {
  Ref limits;
  Ref visibility;
};

// Made before the redraw, where those lists are built.
Status materialise(const Snapshot& snapshot, ZipLists* lists) noexcept {
  lists->limits = Ref::steal(PyList_New(snapshot.view_axes()));
  if (!lists->limits) {
    return Status::fail(line::capture_limits);
  }
  for (Py_ssize_t i = 0; i < snapshot.view_axes(); ++i) {
    PyObject* view = tuple_of(snapshot.view(i), Snapshot::kViewSize);
    if (view == nullptr) {
      return Status::fail(line::capture_limits);
    }
    PyList_SET_ITEM(lists->limits.get(), i, view);
  }
  lists->visibility = Ref::steal(PyList_New(snapshot.visible_axes()));
  if (!lists->visibility) {
    return Status::fail(line::capture_visibility);
  }
  for (Py_ssize_t i = 0; i < snapshot.visible_axes(); ++i) {
    PyObject* inner = list_of(snapshot.visible(i), snapshot.visible_count(i));
    if (inner == nullptr) {
      return Status::fail(line::capture_visibility);
    }
    PyList_SET_ITEM(lists->visibility.get(), i, inner);
  }
  return Status::ok();
}

// ---------------------------------------------------------------------------
// Restore

bool zip_is_builtin() noexcept { return state.zip == reinterpret_cast<PyObject*>(&PyZip_Type); }

PyObject* call_zip(PyObject* first, PyObject* second, PyObject* third) noexcept {
  PyObject* args[3] = {first, second, third};
  return PyObject_Vectorcall(state.zip, args, third != nullptr ? 3 : 2, nullptr);
}

// Walks the result of a zip call, unpacking each item into N values for
// `each`. A failure of the call, the walk or the unpacking reports
// walk_line; one of `each` reports its own.
template <Py_ssize_t N, typename Each>
Status for_each_zipped(Ref zipped, SourceLine walk_line, const Each& each) noexcept {
  Walker walker;
  if (!zipped || walker.start(zipped.get()) < 0) {
    return Status::fail(walk_line);
  }
  zipped.reset();
  return walker.each(walk_line, [walk_line, &each](Ref& item) noexcept {
    Ref values[static_cast<std::size_t>(N)];
    if (unpack(item.get(), values, N, UnpackTuples::exact_tuple_or_list) < 0) {
      return Status::fail(walk_line);
    }
    item.reset();
    return each(values);
  });
}

Status set_line_visibility(PyObject* line_object, PyObject* selected) noexcept {
  Ref result = Ref::steal(call_method1(Name::set_visible, line_object, selected));
  return result ? Status::ok() : Status::fail(line::set_visible);
}

// Lines 31 and 32: set_visible(selected) on each line of a fresh read of
// axis.lines, zipped with the captured values. Both are let go once the zip
// holds them.
Status zip_line_visibility(Ref lines, Ref visible) noexcept {
  Ref zipped = Ref::steal(call_zip(lines.get(), visible.get(), nullptr));
  lines.reset();
  visible.reset();
  return for_each_zipped<2>(std::move(zipped), line::restore_lines, [](Ref* pair) noexcept {
    return set_line_visibility(pair[0].get(), pair[1].get());
  });
}

// The restore's input for one axes comes in one of two forms, each with the
// same three operations for restore_axis and set_view.
//
// From the built-in zip's snapshot: the captured values themselves.
struct SnapshotAxis {
  PyObject* const* view;     // Snapshot::kViewSize values
  PyObject* const* visible;  // visible_count values
  Py_ssize_t visible_count;

  [[nodiscard]] Py_ssize_t captured_lines() const noexcept { return visible_count; }
  // Value i of the captured view.
  [[nodiscard]] Ref view_value(Py_ssize_t i) const noexcept { return Ref::borrow(view[i]); }
  // Lines 31 and 32: an exact list of lines is walked here, anything else
  // zipped with a list of the captured values.
  [[nodiscard]] Status restore_lines(PyObject* axis) const noexcept {
    Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
    if (!lines) {
      return Status::fail(line::restore_lines);
    }
    if (PyList_CheckExact(lines.get())) {
      // What the built-in zip does over two lists: stop when either runs
      // out, the host's length read again before each step.
      PyObject* host_lines = lines.get();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(host_lines) && i < visible_count; ++i) {
        Ref line_object = Ref::borrow(PyList_GET_ITEM(host_lines, i));
        const Status done = set_line_visibility(line_object.get(), visible[i]);
        if (done.failed()) {
          return done;
        }
      }
      return Status::ok();
    }
    Ref captured = Ref::steal(list_of(visible, visible_count));
    if (!captured) {
      return Status::fail(line::restore_lines);
    }
    return zip_line_visibility(std::move(lines), std::move(captured));
  }
};

// From a replaced zip: the objects it paired with the axes, any objects at
// all.
struct ZippedAxis {
  PyObject* view;     // indexed as a sequence
  PyObject* visible;  // sized, then zipped with the lines

  [[nodiscard]] Py_ssize_t captured_lines() const noexcept { return PyObject_Size(visible); }
  [[nodiscard]] Ref view_value(Py_ssize_t i) const noexcept {
    return Ref::steal(PySequence_GetItem(view, i));
  }
  // Lines 31 and 32 with what the zip handed out.
  [[nodiscard]] Status restore_lines(PyObject* axis) const noexcept {
    Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
    if (!lines) {
      return Status::fail(line::restore_lines);
    }
    return zip_line_visibility(std::move(lines), Ref::borrow(visible));
  }
};

struct Setter {
  Name method;
  SourceLine line;
};
constexpr Setter kViewSetters[Snapshot::kViewSize] = {
    {Name::set_xlim, line::set_xlim},
    {Name::set_ylim, line::set_ylim},
    {Name::set_autoscalex_on, line::set_autoscalex},
    {Name::set_autoscaley_on, line::set_autoscaley},
};
// The limits come first for every axes, the autoscale flags after all of
// them: a limit set on one axes of a shared group (sharex, sharey, twins)
// turns the autoscale of its siblings off, which would undo a flag already
// put back on an earlier sibling.
constexpr Py_ssize_t kFirstFlag = 2;

// Setters first to last of kViewSetters with the captured view.
template <typename Captured>
Status set_view(PyObject* axis, const Captured& captured, Py_ssize_t first,
                Py_ssize_t last) noexcept {
  for (Py_ssize_t i = first; i < last; ++i) {
    Ref value = captured.view_value(i);
    if (!value) {
      return Status::fail(kViewSetters[i].line);
    }
    Ref result = Ref::steal(call_method1(kViewSetters[i].method, axis, value.get()));
    if (!result) {
      return Status::fail(kViewSetters[i].line);
    }
  }
  return Status::ok();
}

// Lines 30 to 34 for one axes: its lines' visibility and its limits.
template <typename Captured>
Status restore_axis(PyObject* axis, const Captured& captured) noexcept {
  Ref lines = Ref::steal(PyObject_GetAttr(axis, name(Name::lines)));
  if (!lines) {
    return Status::fail(line::line_count);
  }
  const Py_ssize_t line_count = PyObject_Size(lines.get());
  lines.reset();
  if (line_count < 0) {
    return Status::fail(line::line_count);
  }
  const Py_ssize_t expected = captured.captured_lines();
  if (expected < 0) {
    return Status::fail(line::line_count);
  }
  if (line_count == expected) {
    const Status done = captured.restore_lines(axis);
    if (done.failed()) {
      return done;
    }
  }
  return set_view(axis, captured, 0, kFirstFlag);
}

// The second pass: set_autoscalex_on and set_autoscaley_on.
template <typename Captured>
Status restore_flags(PyObject* axis, const Captured& captured) noexcept {
  return set_view(axis, captured, kFirstFlag, Snapshot::kViewSize);
}

// Lines 29 to 36 with the built-in zip: the first pass restores visibility
// and limits axes by axes, the second the autoscale flags of the same axes
// in the same order.
Status restore_from_snapshot(PyObject* new_axes, const Snapshot& snapshot) noexcept {
  // The built-in zip over three lists private to the call: walking them by
  // index to the end of the shortest is what it would do. The axes are held
  // for the second pass, which walks exactly these.
  References<16> held;
  const Py_ssize_t captured_axes = std::min(snapshot.view_axes(), snapshot.visible_axes());
  if (held.reserve(captured_axes) < 0) {
    return Status::fail(line::restore_zip);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_axes) && i < captured_axes; ++i) {
    const SnapshotAxis captured = {snapshot.view(i), snapshot.visible(i),
                                   snapshot.visible_count(i)};
    held.append(PyList_GET_ITEM(new_axes, i));
    const Status done = restore_axis(held[static_cast<std::size_t>(i)], captured);
    if (done.failed()) {
      return done;
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    const SnapshotAxis captured = {snapshot.view(static_cast<Py_ssize_t>(i)), nullptr, 0};
    const Status done = restore_flags(held[i], captured);
    if (done.failed()) {
      return done;
    }
  }
  return Status::ok();
}

// Lines 29 to 36 with a replaced zip, called with the materialised lists;
// the same two passes over what it hands out.
Status restore_from_zip(PyObject* new_axes, const ZipLists& lists) noexcept {
  References<16> held;
  Ref zipped = Ref::steal(call_zip(new_axes, lists.visibility.get(), lists.limits.get()));
  const Status walked =
      for_each_zipped<3>(std::move(zipped), line::restore_zip, [&held](Ref* triple) noexcept {
        // Each axes with its view, for the second pass.
        if (held.reserve(2) < 0) {
          return Status::fail(line::restore_zip);
        }
        held.append(triple[0].get());
        held.append(triple[2].get());
        const ZippedAxis captured = {triple[2].get(), triple[1].get()};
        return restore_axis(triple[0].get(), captured);
      });
  if (walked.failed()) {
    return walked;
  }
  for (std::size_t i = 0; i < held.size(); i += 2) {
    const ZippedAxis captured = {held[i + 1], nullptr};
    const Status done = restore_flags(held[i], captured);
    if (done.failed()) {
      return done;
    }
  }
  return Status::ok();
}

// ---------------------------------------------------------------------------
// The refresh

Status refresh_steps(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept {
  Ref axes = Ref::steal(capture_axes(plot));
  if (!axes) {
    return Status::fail(line::capture_axes);
  }
  Snapshot snapshot;
  const Status limited = capture_limits(axes.get(), &snapshot);
  if (limited.failed()) {
    return limited;
  }
  const Status seen = capture_visibility(axes.get(), &snapshot);
  if (seen.failed()) {
    return seen;
  }
  // A replaced zip is called with lists, made here as the Python form makes
  // them; the built-in one pairs the snapshot's values directly.
  const bool builtin_zip = zip_is_builtin();
  ZipLists lists;
  if (!builtin_zip) {
    const Status made = materialise(snapshot, &lists);
    if (made.failed()) {
      return made;
    }
  }

  Ref redrawn = Ref::steal(PyObject_CallNoArgs(redraw));
  if (!redrawn) {
    return Status::fail(line::redraw);
  }
  redrawn.reset();

  Ref new_axes = Ref::steal(capture_axes(plot));
  if (!new_axes) {
    return Status::fail(line::capture_new_axes);
  }
  // When the number of axes changed, positions cannot be matched. (The
  // lengths are read now, as the comparison would read them.)
  // Lines 29 to 36, in two passes: the visibility and limits of every axes,
  // then the autoscale flags of the same axes in the same order. With no
  // axes, the built-in zip would have nothing to pair.
  const Py_ssize_t count = PyList_GET_SIZE(new_axes.get());
  if (count == PyList_GET_SIZE(axes.get()) && (!builtin_zip || count != 0)) {
    const Status restored = builtin_zip ? restore_from_snapshot(new_axes.get(), snapshot)
                                        : restore_from_zip(new_axes.get(), lists);
    if (restored.failed()) {
      return restored;
    }
  }

  // The toggle step tests the axes captured before the redraw, which stay
  // alive until the call returns.
  const Status toggled = rebuild_trace_toggles(tab, PyList_GET_SIZE(axes.get()));
  if (toggled.failed()) {
    return toggled;
  }

  Ref repainted = Ref::steal(call_method0(Name::draw_idle, plot));
  return repainted ? Status::ok() : Status::fail(line::repaint);
}

}  // namespace

PyObject* refresh_cached_plot(PyObject* tab, PyObject* plot, PyObject* redraw) noexcept {
  const Status status = refresh_steps(tab, plot, redraw);
  if (status.failed()) {
    add_traceback_entry(kRefreshTracebackName, status.line());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace plot_language
