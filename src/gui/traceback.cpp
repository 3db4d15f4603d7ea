// Traceback entries for failures inside the module, and the cache of the
// code objects that carry their file, function name and line.

#include "plot_language.h"

#include <frameobject.h>

#include <cstring>

namespace plot_language {

namespace {

// Entries the cache grows by; the build sets it (meson.build), smaller in
// the AddressSanitizer build.
#ifndef PLOT_LANGUAGE_TRACEBACK_CACHE_STEP
#define PLOT_LANGUAGE_TRACEBACK_CACHE_STEP 64
#endif
constexpr std::int32_t kCacheStep = PLOT_LANGUAGE_TRACEBACK_CACHE_STEP;

// The lower bound of line: the position of the first entry whose line is
// not below it, count when there is none. The entries are sorted by line.
std::int32_t find_position(const TracebackCodeCache& cache, std::int32_t line) noexcept {
  if (line > cache.entries[cache.count - 1].line) {
    return cache.count;
  }
  // Invariant: the entries before start are below line, those from end on
  // are not.
  std::int32_t start = 0;
  std::int32_t end = cache.count;
  while (start < end) {
    const std::int32_t mid = start + (end - start) / 2;
    if (cache.entries[mid].line < line) {
      start = mid + 1;
    } else {
      end = mid;
    }
  }
  return start;
}

// A new reference to the cached code object for this line and function, or NULL.
PyObject* cached_code(const char* function_name, std::int32_t line) noexcept {
  const TracebackCodeCache& cache = state.traceback_cache;
  if (cache.entries == nullptr || cache.count == 0) {
    return nullptr;
  }
  const std::int32_t position = find_position(cache, line);
  if (position >= cache.count || cache.entries[position].line != line) {
    return nullptr;
  }
  PyObject* code = cache.entries[position].code;
  PyObject* code_name = reinterpret_cast<PyCodeObject*>(code)->co_name;
  if (PyUnicode_EqualToUTF8(code_name, function_name) == 0) {
    return nullptr;
  }
  return Py_NewRef(code);
}

// Caches code for line. Allocation failures are silent: nothing is cached.
void insert_code(PyObject* code, std::int32_t line) noexcept {
  TracebackCodeCache& cache = state.traceback_cache;
  if (cache.entries == nullptr) {
    auto* entries =
        static_cast<TracebackCodeEntry*>(PyMem_Malloc(kCacheStep * sizeof(TracebackCodeEntry)));
    if (entries == nullptr) {
      return;
    }
    cache.entries = entries;
    cache.capacity = kCacheStep;
    cache.count = 1;
    cache.entries[0] = {Py_NewRef(code), line};
    return;
  }
  const std::int32_t position = find_position(cache, line);
  if (position < cache.count && cache.entries[position].line == line) {
    // Another function failed at this line before.
    PyObject* old = cache.entries[position].code;
    cache.entries[position].code = Py_NewRef(code);
    Py_DECREF(old);
    return;
  }
  if (cache.count == cache.capacity) {
    const std::int32_t capacity = cache.capacity + kCacheStep;
    auto* entries = static_cast<TracebackCodeEntry*>(PyMem_Realloc(
        cache.entries, static_cast<std::size_t>(capacity) * sizeof(TracebackCodeEntry)));
    if (entries == nullptr) {
      return;
    }
    cache.entries = entries;
    cache.capacity = capacity;
  }
  std::memmove(&cache.entries[position + 1], &cache.entries[position],
               static_cast<std::size_t>(cache.count - position) * sizeof(TracebackCodeEntry));
  cache.entries[position] = {Py_NewRef(code), line};
  ++cache.count;
}

// Makes the code object with the current exception set aside. NULL, with the
// error of the attempt set, when that fails; the set-aside exception is then
// dropped.
PyObject* make_entry_code(const char* function_name, std::int32_t line) noexcept {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  Ref traceback = exception ? Ref::steal(PyException_GetTraceback(exception.get())) : Ref();
  PyCodeObject* code = PyCode_NewEmpty(text::file_name, function_name, line);
  if (code == nullptr) {
    return nullptr;
  }
  if (exception) {
    Ref current = Ref::steal(PyException_GetTraceback(exception.get()));
    if (current.get() != traceback.get()) {
      PyException_SetTraceback(exception.get(), traceback ? traceback.get() : Py_None);
    }
    PyErr_SetRaisedException(exception.release());
  }
  return reinterpret_cast<PyObject*>(code);
}

}  // namespace

void add_traceback_entry(const char* function_name, SourceLine source_line) noexcept {
  const std::int32_t line = source_line.number();
  Ref code = Ref::steal(cached_code(function_name, line));
  if (!code) {
    code = Ref::steal(make_entry_code(function_name, line));
    if (!code) {
      return;
    }
    insert_code(code.get(), line);
  }
  Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                  state.module_dict, nullptr)));
  if (!frame) {
    return;
  }
  // The empty code object maps every instruction to its first line, so the
  // entry reports that line without touching the frame.
  (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace plot_language
