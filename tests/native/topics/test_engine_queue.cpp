// The queue record's push routine: ring order, refusal when full (counted), wrap-around.
#include <gtest/gtest.h>

#include <vector>

#include "dorvik_api.h"

namespace {

// Gives the push routine a zeroed evt_engine over a ring of `capacity` slots that the test owns,
// so its head, tail, count and refusal counters can be read directly.
struct Ring {
  explicit Ring(uint64_t capacity) : slots(capacity) {
    engine.capacity = capacity;
    engine.slots = slots.data();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&engine.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_cond_init(&engine.not_empty, nullptr);
  }
  ~Ring() {
    pthread_cond_destroy(&engine.not_empty);
    pthread_mutex_destroy(&engine.lock);
  }
  // Pops like a consumer, without the lock: reads the head slot and advances head modulo capacity
  // (head 2 of 3 goes to 0); count is not checked, so it is only called while the ring holds a
  // payload.
  evt_message_payload* take() {
    evt_message_payload* p = engine.slots[engine.head];
    engine.head = (engine.head + 1) % engine.capacity;
    engine.count -= 1;
    return p;
  }
  evt_engine engine{};
  std::vector<evt_message_payload*> slots;
};

TEST(EngineQueue, PushFillsInOrderRefusesWhenFullAndWraps) {
  Ring ring(3);
  evt_message_payload p[5]{};
  EXPECT_EQ(evt_engine_push(nullptr, &p[0]), EVT_PUSH_NULL);
  EXPECT_EQ(evt_engine_push(&ring.engine, nullptr), EVT_PUSH_NULL);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(evt_engine_push(&ring.engine, &p[i]), EVT_PUSH_OK);
  // A fourth push into the full ring of 3 is refused and each refusal adds to both refused and
  // refused_run.
  EXPECT_EQ(evt_engine_push(&ring.engine, &p[3]), EVT_PUSH_REFUSED);
  EXPECT_EQ(evt_engine_push(&ring.engine, &p[3]), EVT_PUSH_REFUSED);
  EXPECT_EQ(ring.engine.refused, 2u);
  EXPECT_EQ(ring.engine.refused_run, 2u);
  EXPECT_EQ(ring.engine.count, 3u);
  EXPECT_EQ(ring.take(), &p[0]);
  // After one take, count is 2; tail had wrapped to 0 after three pushes, so p[3] lands in slot 0
  // and tail moves to 1, and an accepted push clears refused_run.
  ASSERT_EQ(evt_engine_push(&ring.engine, &p[3]), EVT_PUSH_OK);  // wraps to slot 0
  EXPECT_EQ(ring.engine.tail, 1u);
  EXPECT_EQ(ring.engine.refused_run, 0u);
  EXPECT_EQ(ring.engine.refused, 2u);
  EXPECT_EQ(ring.take(), &p[1]);
  EXPECT_EQ(ring.take(), &p[2]);
  // p[1] and p[2] come from slots 1 and 2, then head wraps to slot 0 for p[3].
  EXPECT_EQ(ring.take(), &p[3]);
  EXPECT_EQ(ring.engine.count, 0u);
}

}  // namespace
