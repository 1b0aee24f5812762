// Record ownership handed from an owning object to the views that outlive it (SessionDateRange,
// SessionDateTime).
#include <cstdlib>
#include <initializer_list>

#include "internal.h"

namespace sessiongrid {

namespace {
constexpr const char kRecordHolder[] = "varnel.exchange_profile.c_sessiongrid.record_holder";

void free_held_record(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kRecordHolder)); }
}  // namespace

PyObject* record_holder(void* record) { return PyCapsule_New(record, kRecordHolder, free_held_record); }

void hand_over_record(void* record, int& owner, PyObject*& keepalive, std::initializer_list<ViewField> views) {
  if (!owner || !record) return;
  bool viewed = false;
  for (auto& f : views) {
    viewed |= held_elsewhere(f.view);
    if (f.view && PyTuple_Check(f.view))
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f.view); ++i) viewed |= held_elsewhere(PyTuple_GET_ITEM(f.view, i));
  }
  if (!viewed) return;
  pyrt::ErrorGuard pending;  // comes back when the views are set, whatever they raised
  pyrt::Ref holder = pyrt::Ref::steal(record_holder(record));
  if (holder) {
    for (auto& f : views) {
      if (!f.view || f.view == Py_None) continue;
      if (PyTuple_Check(f.view)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f.view); ++i) f.keep(PyTuple_GET_ITEM(f.view, i), holder.get());
      } else {
        f.keep(f.view, holder.get());
      }
    }
    pyrt::set_field(keepalive, holder.get());
  } else {
    // No memory for the holder: keep the record for good rather than free it under a live view.
    PyErr_Clear();
  }
  owner = 0;
}

}  // namespace sessiongrid
