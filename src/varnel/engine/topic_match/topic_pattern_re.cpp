#include "topic_pattern_re.h"

#include <Python.h>
#include <cstring>

#include "pyrt/errors.h"
#include "pyrt/interrupts.h"
#include "pyrt/ref.h"

namespace {

int search_with_lock_held(const char* pattern, const char* text, uint64_t text_len) {
  using pyrt::Ref;
  Ref py_pattern = Ref::steal(PyUnicode_DecodeUTF8(pattern, std::strlen(pattern), nullptr));
  Ref py_text = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(text_len), nullptr));
  if (!py_pattern || !py_text) return 0;
  Ref re = Ref::steal(PyImport_ImportModule("re"));
  if (!re) return 0;
  Ref compiled = Ref::steal(PyObject_CallMethod(re.get(), "compile", "O", py_pattern.get()));
  if (!compiled) return 0;
  Ref found = Ref::steal(PyObject_CallMethod(compiled.get(), "search", "O", py_text.get()));
  return found && found.get() != Py_None ? 1 : 0;
}

}  // namespace

extern "C" int c_topic_pattern_search_re(const char* pattern, const char* text, uint64_t text_len) {
  if (!pattern || !text || text_len > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return 0;
  PyGILState_STATE gil = PyGILState_Ensure();
  int found;
  {
    pyrt::ErrorGuard caller_error;
    found = search_with_lock_held(pattern, text, text_len);
    // A pattern that does not compile simply matches nothing; a Ctrl-C or exit request met during
    // the search must not vanish with it, nor wait for a later check: whoever matches stops at
    // once and raises it (an engine ends its dispatch on it, as on one a handler raised).
    if (pyrt::hold_interrupt()) found = -1;
  }
  PyGILState_Release(gil);
  return found;
}
