// Preloaded into a test interpreter to make one chosen allocation fail: after
// calloc_fail_next(size), the next calloc of exactly `size` bytes returns null; after
// realloc_fail_next(size), the next realloc to exactly `size` bytes returns null and leaves the
// block as it was. The tests use it for allocations that cannot otherwise be made to fail (an
// activation-listener node, a hook's watcher array).
#include <cstddef>

extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
bool armed = false;
size_t target = 0;
bool realloc_armed = false;
size_t realloc_target = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) void calloc_fail_next(size_t size) {
  target = size;
  armed = true;
}

extern "C" __attribute__((visibility("default"))) void realloc_fail_next(size_t size) {
  realloc_target = size;
  realloc_armed = true;
}

extern "C" __attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  if (armed && count * size == target) {
    armed = false;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

extern "C" __attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
  if (realloc_armed && size == realloc_target) {
    realloc_armed = false;
    return nullptr;
  }
  return __libc_realloc(block, size);
}
