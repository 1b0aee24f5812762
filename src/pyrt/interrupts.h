// Interrupts: errors that are not Exception subclasses (KeyboardInterrupt, SystemExit, ...) ask the
// program to stop, so they must reach whoever called into the code that met them.
//
// Native code that calls out to Python where its own caller cannot take an error (a watcher, a
// listener, an event handler) reports an ordinary exception through sys.unraisablehook and goes on.
// An interrupt never goes there: it is held for this thread, the native work in progress finishes
// (skipping further call-outs, which would only delay it), and the boundary that Python called
// (a method, a loop over events) raises it with raise_held(). Where there is no caller at all (a
// finaliser), it is raised again in the main thread at that thread's next check.
//
// The held slot is per thread and per module (each module links its own copy of this layer): a
// module raises what its own call-outs held, and hands it to another module as a pending error.
// A held interrupt belongs to the boundary whose call-outs held it: a boundary that can run while
// another one of its module holds an interrupt (called by a finaliser during that one's clean-up: a
// loop over events, an exchange's operation, a profile switch) sets the held one aside for its own
// run (HeldInterruptScope).
#pragma once
#include <Python.h>

#include <optional>

#include "errors.h"

namespace pyrt {

// True when an error is pending and its class is not an Exception subclass.
bool interrupt_pending();

// When the pending error is an interrupt, moves it to this thread's held slot and returns true (a
// second interrupt while one is held is dropped: the first already stops the program). Otherwise
// the error, if any, stays pending and the result is false.
bool hold_interrupt();

// The pending error of a call-out whose caller cannot take it: an interrupt is held, anything else
// goes to sys.unraisablehook with `where` as the object.
void report_or_hold(PyObject* where);

// True while this thread holds an interrupt.
bool interrupt_held();

// Makes the held interrupt the pending error again: true when there was one (the caller then
// returns its failure value), false when nothing was held.
bool raise_held();

namespace detail {
// This thread's held interrupt (the module's own: the layer's symbols are hidden).
extern constinit thread_local TakenError held_here;
}  // namespace detail

// This thread's held slot (what interrupt_held() reads), for HeldInterruptScope; inline, as the
// scope is opened for every record fed to an exchange.
inline TakenError* held_slot() noexcept { return &detail::held_here; }

// Sets aside, for its lifetime, the interrupt this thread holds, so that the boundary that makes
// it (at its start) holds and raises only what its own call-outs meet: nothing it does raises or
// clears an outer boundary's held interrupt, which is held again when the scope ends (an
// interrupt the scope's boundary left unraised is dropped then: the outer one already stops the
// program). Interpreter lock held. With nothing held (all but the instant of an interrupt) the
// scope only looks at the slot, and so does raise_held(): it is cheap enough for the replay's
// hot paths.
class HeldInterruptScope {
 public:
  HeldInterruptScope() noexcept : slot_(held_slot()) {
    if (!slot_->empty()) set_outer_aside();
  }
  ~HeldInterruptScope() {
    if (outer_) hold_outer_again();
  }
  HeldInterruptScope(const HeldInterruptScope&) = delete;
  HeldInterruptScope& operator=(const HeldInterruptScope&) = delete;

  // interrupt_held() and raise_held() for the scope's thread, without finding its slot again (a
  // loop over events asks at every event).
  bool held() const noexcept { return !slot_->empty(); }
  bool raise_held() noexcept { return held() && raise_own(); }

 private:
  void set_outer_aside() noexcept;
  bool raise_own() noexcept;
  void hold_outer_again() noexcept;
  TakenError* slot_;                 // this thread's held slot
  std::optional<TakenError> outer_;  // engaged while an outer one is set aside
};

// The pending error where there is no caller at all (finalisers): an interrupt is raised again in
// the main thread at its next check (Py_AddPendingCall; the interrupt signal stands in when that
// queue is full), anything else goes to sys.unraisablehook with `where` as the object.
void report_without_caller(PyObject* where);

}  // namespace pyrt
