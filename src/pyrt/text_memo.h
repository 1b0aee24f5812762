// A small cache from stable C texts (one address per distinct text, such as the entries of an
// interned-string table) to their Python str, so a text seen again is neither decoded nor hashed.
#pragma once
#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ref.h"

namespace pyrt {

// Whether `str` holds exactly the bytes of `text` (never fails: an unreadable str differs).
bool same_text(PyObject* str, const char* text) noexcept;
// `text` decoded as UTF-8 into an interned str; empty with an exception set.
Ref decode_interned(const char* text);

// N slots (a power of two, at least 2) in pairs, the pair chosen by the text's address: two texts
// whose addresses pick the same pair are both kept (the one used last stays, the other makes room
// for a new text). A plain value with no destructor, so it can be a module global (which outlives
// the interpreter): an owner with a shorter life calls clear() when it goes.
template <size_t N>
class TextMemo {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "the slot count is a power of two, at least 2");

 public:
  // The str of the NUL-terminated UTF-8 `text`: the one made before for this address while its
  // bytes still equal the text (an address can be reused for another text), else a new interned
  // str, kept for next time. A new reference, or empty with an exception set.
  Ref get(const char* text) {
    Slot* pair = &slots_[pair_of(text)];
    if (pair[0].text == text && pair[0].str && same_text(pair[0].str, text)) return Ref::borrow(pair[0].str);
    if (pair[1].text == text && pair[1].str && same_text(pair[1].str, text)) {
      std::swap(pair[0], pair[1]);  // the one used last comes first
      return Ref::borrow(pair[0].str);
    }
    Ref str = decode_interned(text);
    ++decoded_;
    if (str) {
      // The first slot's text moves to the second, whose own str is dropped last.
      PyObject* dropped = pair[1].str;
      pair[1] = pair[0];
      pair[0] = Slot{text, Py_NewRef(str.get())};
      Py_XDECREF(dropped);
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

  // How many texts were decoded (asked for and not found).
  uint64_t decoded() const noexcept { return decoded_; }

  // The first slot of the pair `text` picks (for tests that need two texts of one pair).
  static size_t pair_of(const char* text) noexcept {
    if constexpr (N == 2) {
      return 0;
    } else {
      // Fibonacci hashing of the address: the top bits of the product, where every address bit
      // has mixed in (texts of one table sit at a regular stride, which low product bits keep).
      const uint64_t product = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)) * 0x9E3779B97F4A7C15ull;
      return static_cast<size_t>(product >> (64 - kPairBits)) << 1;
    }
  }

 private:
  static constexpr int kPairBits = std::countr_zero(N / 2);  // log2 of the pair count
  struct Slot {
    const char* text;
    PyObject* str;  // strong reference
  };
  Slot slots_[N];
  uint64_t decoded_;  // zero as the slots are: in static storage or in a zeroed object
};

}  // namespace pyrt
