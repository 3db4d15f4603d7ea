// The trace toggle rebuild: after the restore, hand a tab that has the hook
// a mapping from each trace label to its line's current visibility.

#include "plot_language.h"

#include <utility>

namespace plot_language {

namespace {

// Fills the toggle mapping from an exact dict registry, walked in place.
Status collect_from_dict(Ref registry_ref, PyObject* mapping) noexcept {
  PyObject* registry = registry_ref.get();
  const Py_ssize_t size = PyDict_GET_SIZE(registry);
  Py_ssize_t position = 0;
  Ref label;
  Ref line_object;
  for (;;) {
    // Checked before every step, the one that finds the end included.
    if (PyDict_GET_SIZE(registry) != size) {
      PyErr_SetString(PyExc_RuntimeError, message::dict_changed_size);
      return Status::fail(line::toggle_walk);
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(registry, &position, &key, &value) == 0) {
      // The walk's object goes first, then the last label and line.
      registry_ref.reset();
      label.reset();
      line_object.reset();
      return Status::ok();
    }
    // Both are taken before the previous pair is released: its release can
    // run a finaliser that deletes this very entry.
    Ref next_label = Ref::borrow(key);
    Ref next_line = Ref::borrow(value);
    label = std::move(next_label);
    line_object = std::move(next_line);
    Ref visible = Ref::steal(call_method0(Name::get_visible, line_object.get()));
    if (!visible || PyDict_SetItem(mapping, label.get(), visible.get()) < 0) {
      return Status::fail(line::toggle_walk);
    }
  }
}

// Fills the toggle mapping from registry.items(), pairs unpacked.
Status collect_from_items(Ref registry, PyObject* mapping) noexcept {
  Ref pairs = Ref::steal(call_method0(Name::items, registry.get()));
  if (!pairs) {
    return Status::fail(line::toggle_walk);
  }
  Walker walker;
  if (walker.start(pairs.get()) < 0) {
    return Status::fail(line::toggle_walk);
  }
  // The walk holds what it needs now: the result of items() (a list or
  // tuple walked by position) or its iterator.
  pairs.reset();
  registry.reset();
  Ref pair[2];
  const Status walked = walker.each(line::toggle_walk, [&pair, mapping](Ref& element) noexcept {
    Ref next[2];
    if (unpack(element.get(), next, 2, UnpackTuples::any_tuple) < 0) {
      return Status::fail(line::toggle_walk);
    }
    element.reset();
    // The new label and line replace those of the previous pair, once the
    // element is let go.
    pair[0] = std::move(next[0]);
    pair[1] = std::move(next[1]);
    Ref visible = Ref::steal(call_method0(Name::get_visible, pair[1].get()));
    if (!visible || PyDict_SetItem(mapping, pair[0].get(), visible.get()) < 0) {
      return Status::fail(line::toggle_walk);
    }
    return Status::ok();
  });
  if (walked.failed()) {
    return walked;
  }
  // The walk's object goes first, then the last label and line.
  walker.stop();
  pair[0].reset();
  pair[1].reset();
  return Status::ok();
}

}  // namespace

Status rebuild_trace_toggles(PyObject* tab, Py_ssize_t captured_axes) noexcept {
  PyObject* hook = nullptr;
  // hasattr(): the lookup runs as attribute access does; AttributeError
  // means absent.
  const int has_hook = PyObject_GetOptionalAttr(tab, name(Name::rebuild_trace_toggles), &hook);
  Py_XDECREF(hook);
  if (has_hook < 0) {
    return Status::fail(line::toggle_guard);
  }
  if (has_hook == 0 || captured_axes == 0) {
    return Status::ok();
  }

  Ref mapping = Ref::steal(PyDict_New());
  if (!mapping) {
    return Status::fail(line::toggle_walk);
  }
  Ref registry = Ref::steal(PyObject_GetAttr(tab, name(Name::trace_lines)));
  if (!registry) {
    return Status::fail(line::toggle_walk);
  }
  if (registry.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, message::none_has_no_attribute, text::items);
    return Status::fail(line::toggle_walk);
  }
  const Status collected = PyDict_CheckExact(registry.get())
                               ? collect_from_dict(std::move(registry), mapping.get())
                               : collect_from_items(std::move(registry), mapping.get());
  if (collected.failed()) {
    return collected;
  }

  Ref result = Ref::steal(call_method1(Name::rebuild_trace_toggles, tab, mapping.get()));
  return result ? Status::ok() : Status::fail(line::toggle_hook);
}

}  // namespace plot_language
