// A small cache from stable C texts (one address per distinct text, such as the entries of an
// interned-string table) to their Python str, so a text seen again is neither decoded nor hashed.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ref.h"

namespace pyrt {

// Whether `str` holds exactly the bytes of `text` (never fails: an unreadable str differs).
bool same_text(PyObject* str, const char* text) noexcept;
// `text` decoded as UTF-8 into an interned str; empty with an exception set.
Ref decode_interned(const char* text);

// N slots (a power of two), each chosen by the text's address. A plain value with no destructor,
// so it can be a module global (which outlives the interpreter): an owner with a shorter life
// calls clear() when it goes.
template <size_t N>
class TextMemo {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the slot count is a power of two");

 public:
  // The str of the NUL-terminated UTF-8 `text`: the one made before for this address while its
  // bytes still equal the text (an address can be reused for another text), else a new interned
  // str, kept for next time. A new reference, or empty with an exception set.
  Ref get(const char* text) {
    Slot& slot = slots_[index(text)];
    if (slot.text == text && slot.str && same_text(slot.str, text)) return Ref::borrow(slot.str);
    Ref str = decode_interned(text);
    if (str) {
      slot.text = text;
      set_field(slot.str, str.get());
    }
    return str;
  }

  // Drops every kept str.
  void clear() noexcept {
    for (Slot& slot : slots_) {
      slot.text = nullptr;
      Py_CLEAR(slot.str);
    }
  }

 private:
  struct Slot {
    const char* text;
    PyObject* str;  // strong reference
  };
  // Fibonacci hashing of the address, less its alignment bits.
  static size_t index(const char* text) noexcept {
    const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)) >> 3;
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & (N - 1);
  }
  Slot slots_[N];
};

}  // namespace pyrt
