// Record ownership handed from an owning object to the views that outlive it.
#include <cstdlib>

#include "internal.h"

namespace sessiongrid {

namespace {
constexpr const char kRecordHolder[] = "varnel.exchange_profile.c_sessiongrid.record_holder";

void free_held_record(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kRecordHolder)); }
}  // namespace

PyObject* record_holder(void* record) { return PyCapsule_New(record, kRecordHolder, free_held_record); }

}  // namespace sessiongrid
