// Profiles built at run time, for tests: each takes a free slot of its own.
#include <stdlib.h>

#include "tidewell_internal.h"

extern "C" {

TIDEWELL_API exchange_profile_t* c_tidewell_profile_new(const tidewell_profile_desc_t* desc) {
  using namespace tidewell;
  size_t index = kFirstRuntimeSlot;
  while (index < kSlotCount && slot(index).record) ++index;
  if (index == kSlotCount) return nullptr;
  auto* record = static_cast<exchange_profile_t*>(calloc(1, sizeof(exchange_profile_t)));
  if (!record) return nullptr;
  // Spans of 0 take the calendar's own first and last dates. On failure the slot is already free,
  // so only the record is freed.
  if (build_profile(index, record, desc, 0, 0) != 0) {
    free(record);
    return nullptr;
  }
  // Set only after success, so release_model frees the record along with its parts.
  slot(index).owns_record = true;
  return record;
}

TIDEWELL_API int c_tidewell_profile_free(exchange_profile_t* profile) {
  using namespace tidewell;
  const size_t index = slot_of(profile);
  // Built-in and unknown records fall outside the run-time range; the active profile is refused
  // while EX_PROFILE still points at it.
  if (index < kFirstRuntimeSlot || index >= kSlotCount || profile == EX_PROFILE) return -1;
  release_model(slot(index));
  return 0;
}

TIDEWELL_API int c_tidewell_fill_cache(exchange_profile_t* profile) {
  using namespace tidewell;
  const size_t index = slot_of(profile);
  if (index >= kSlotCount || profile != EX_PROFILE) return -1;
  return fill_cache_from(slot(index));
}

}  // extern "C"
