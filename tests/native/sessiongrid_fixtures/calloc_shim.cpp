// Preloaded into a test interpreter to make one chosen allocation fail: after
// calloc_fail_next(size), the next calloc of exactly `size` bytes returns null. The tests use it
// for allocations that cannot otherwise be made to fail (an activation-listener node).
#include <cstddef>

extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {
bool armed = false;
size_t target = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) void calloc_fail_next(size_t size) {
  target = size;
  armed = true;
}

extern "C" __attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  if (armed && count * size == target) {
    armed = false;
    return nullptr;
  }
  return __libc_calloc(count, size);
}
