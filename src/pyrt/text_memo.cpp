/*
 * Compares a str with a C text's UTF-8 bytes, and decodes a C text into an interned str.
 */
#include "text_memo.h"

#include <cstring>

namespace pyrt {

bool same_text(PyObject* str, const char* text) noexcept {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &n);
  // A str that cannot be read as UTF-8 counts as different, and its error is cleared so none stays
  // pending.
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  const size_t length = std::strlen(text);
  return static_cast<size_t>(n) == length && std::memcmp(utf8, text, length) == 0;
}

Ref decode_interned(const char* text) {
  PyObject* str = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr);
  if (str) PyUnicode_InternInPlace(&str);
  return Ref::steal(str);
}

}  // namespace pyrt
