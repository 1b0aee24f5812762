// Native records the event engine shares with the code that binds into it: topics and their
// parts, event hooks and their watcher arrays, the queue record with its push routine, and the
// event payload. Plain native code (no interpreter headers): Python objects appear only as
// opaque pointers.
//
// Ownership in a nutshell:
//   - an evt_topic (with its parts and texts) is one block of the topic allocator; the Topic
//     object that made it frees it;
//   - an evt_hook's watcher array lives on the C heap (malloc/realloc/free), so either side may
//     grow, shrink or free it;
//   - a payload belongs to the queue once evt_engine_push accepted it; the engine releases it
//     through its own payload_free after dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>

typedef struct _object PyObject;

// ---------------------------------------------------------------------------------------------
// Topics

enum evt_topic_part_kind : int32_t {
  TOPIC_PART_EXACT = 0,    // literal text
  TOPIC_PART_ANY = 1,      // "{name}": any one part; text is name
  TOPIC_PART_RANGE = 2,    // "(a|b|c)": one of the options
  TOPIC_PART_PATTERN = 3,  // "/expr/": a regular expression searched in the literal
};

struct evt_topic_part {
  int32_t kind;  // evt_topic_part_kind
  evt_topic_part* next;
  // kinds 0, 1, 3: `text` is the part's own text (NUL-terminated) and `length` its byte count.
  // kind 2: `options` is an array of `count` option texts, `option_lengths` their byte counts.
  union {
    const char* text;
    const char* const* options;
  };
  union {
    uint64_t length;
    const uint64_t* option_lengths;
  };
  uint64_t count;  // kind 2: number of options; 0 otherwise
};
static_assert(sizeof(evt_topic_part) == 40);
static_assert(offsetof(evt_topic_part, kind) == 0);
static_assert(offsetof(evt_topic_part, next) == 8);
static_assert(offsetof(evt_topic_part, text) == 16);
static_assert(offsetof(evt_topic_part, options) == 16);
static_assert(offsetof(evt_topic_part, length) == 24);
static_assert(offsetof(evt_topic_part, option_lengths) == 24);
static_assert(offsetof(evt_topic_part, count) == 32);

struct evt_topic {
  evt_topic_part* parts;  // first part, null for a topic without parts
  uint64_t part_count;
  uint64_t reserved;  // 0
  const char* text;   // whole topic text, NUL-terminated (may be null)
  uint64_t length;    // bytes of text
  int32_t is_exact;   // non-zero when no part is a placeholder
};
static_assert(sizeof(evt_topic) == 48);
static_assert(offsetof(evt_topic, parts) == 0);
static_assert(offsetof(evt_topic, part_count) == 8);
static_assert(offsetof(evt_topic, reserved) == 16);
static_assert(offsetof(evt_topic, text) == 24);
static_assert(offsetof(evt_topic, length) == 32);
static_assert(offsetof(evt_topic, is_exact) == 40);

// ---------------------------------------------------------------------------------------------
// Event payloads

struct evt_message_payload;
typedef void (*evt_payload_free_fn)(evt_message_payload* payload);

// The object part of a payload (offset 32 of the payload itself).
struct evt_payload_args {
  PyObject* topic;              // the Topic object (one reference)
  PyObject* args;               // the shared empty tuple (one reference)
  PyObject* kwargs;             // keyword dict given, or the shared empty dict (one reference)
  PyObject* kwargs_with_topic;  // owned copy of kwargs with "topic" set to the topic
};
static_assert(sizeof(evt_payload_args) == 32);

// One queued event: a 64-byte allocator block.
struct evt_message_payload {
  evt_payload_args* payload_args;  // == &object_part
  evt_topic* payload_topic;        // native record of `object_part.topic`
  uint64_t reserved;               // 0
  evt_payload_free_fn payload_free;
  evt_payload_args object_part;
};
static_assert(sizeof(evt_message_payload) == 64);
static_assert(offsetof(evt_message_payload, payload_args) == 0);
static_assert(offsetof(evt_message_payload, payload_topic) == 8);
static_assert(offsetof(evt_message_payload, reserved) == 16);
static_assert(offsetof(evt_message_payload, payload_free) == 24);
static_assert(offsetof(evt_message_payload, object_part) == 32);
static_assert(offsetof(evt_message_payload, object_part) + offsetof(evt_payload_args, topic) == 32);
static_assert(offsetof(evt_message_payload, object_part) + offsetof(evt_payload_args, args) == 40);
static_assert(offsetof(evt_message_payload, object_part) + offsetof(evt_payload_args, kwargs) == 48);
static_assert(offsetof(evt_message_payload, object_part) + offsetof(evt_payload_args, kwargs_with_topic) == 56);

// ---------------------------------------------------------------------------------------------
// Event hooks

enum evt_hook_watcher_kind : int32_t {
  // A Python callable (user_data, one reference owned by the hook) called with the event's
  // keywords; callback is null. Only the engine adds and removes these.
  EVT_HOOK_WATCHER_PYTHON = 1,
  // A native callback(payload, user_data), called with the interpreter lock held.
  EVT_HOOK_WATCHER_PAYLOAD = 12,
};

typedef void (*evt_hook_payload_fn)(evt_message_payload* payload, void* user_data);

struct evt_hook_watcher {
  int32_t kind;  // evt_hook_watcher_kind
  evt_hook_payload_fn callback;
  void* user_data;
};
static_assert(sizeof(evt_hook_watcher) == 24);
static_assert(offsetof(evt_hook_watcher, kind) == 0);
static_assert(offsetof(evt_hook_watcher, callback) == 8);
static_assert(offsetof(evt_hook_watcher, user_data) == 16);

// Behind every EventHook. The watcher array is a C-heap array (malloc/realloc/free); an empty
// hook has a null array and a count of 0. Dispatch works on a copy of the array, so changing it
// from inside a watcher is safe.
struct evt_hook {
  evt_topic* topic;  // the hook's topic record (kept alive by the hook object)
  evt_hook_watcher* watcher_array;
  uint64_t watcher_count;
};
static_assert(sizeof(evt_hook) == 24);
static_assert(offsetof(evt_hook, topic) == 0);
static_assert(offsetof(evt_hook, watcher_array) == 8);
static_assert(offsetof(evt_hook, watcher_count) == 16);

// Watcher-array helpers, so that every side grows, shrinks and frees the array with the same heap
// functions. Each returns 0, or -1 (null hook or watcher, allocation failure: the array is unchanged).
inline int evt_hook_append_watcher(evt_hook* hook, const evt_hook_watcher* watcher) {
  if (!hook || !watcher || hook->watcher_count >= SIZE_MAX / sizeof(evt_hook_watcher) - 1) return -1;
  auto* grown = static_cast<evt_hook_watcher*>(
      std::realloc(hook->watcher_array, (hook->watcher_count + 1) * sizeof(evt_hook_watcher)));
  if (!grown) return -1;
  grown[hook->watcher_count] = *watcher;
  hook->watcher_array = grown;
  hook->watcher_count += 1;
  return 0;
}

// Index of the first watcher equal to `watcher` (kind, callback and user_data), or -1.
inline int64_t evt_hook_find_watcher(const evt_hook* hook, const evt_hook_watcher* watcher) {
  if (!hook || !watcher) return -1;
  for (uint64_t i = 0; i < hook->watcher_count; ++i) {
    const evt_hook_watcher& w = hook->watcher_array[i];
    if (w.kind == watcher->kind && w.callback == watcher->callback && w.user_data == watcher->user_data)
      return static_cast<int64_t>(i);
  }
  return -1;
}

// Removes the watcher at `index`: later entries move down, the array shrinks by one entry (a failed
// shrink keeps the larger array) and is freed when it becomes empty.
inline int evt_hook_remove_watcher_at(evt_hook* hook, uint64_t index) {
  if (!hook || index >= hook->watcher_count) return -1;
  for (uint64_t i = index + 1; i < hook->watcher_count; ++i) hook->watcher_array[i - 1] = hook->watcher_array[i];
  hook->watcher_count -= 1;
  if (hook->watcher_count == 0) {
    std::free(hook->watcher_array);
    hook->watcher_array = nullptr;
  } else if (auto* shrunk = static_cast<evt_hook_watcher*>(
                 std::realloc(hook->watcher_array, hook->watcher_count * sizeof(evt_hook_watcher)))) {
    hook->watcher_array = shrunk;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The queue

// A recursive mutex stands where the engine's critical section is; a condition variable wakes the
// consumer.
typedef pthread_mutex_t evt_critical_section;
typedef pthread_cond_t evt_condition_variable;
static_assert(sizeof(evt_critical_section) == 40);
static_assert(sizeof(evt_condition_variable) == 48);

struct evt_engine {
  uint64_t capacity;  // slots in the ring, nonzero
  uint64_t head;      // next slot to take (consumer's)
  uint64_t tail;      // next slot to fill
  uint64_t count;     // queued payloads
  uint64_t refused;   // pushes refused because the ring was full, ever
  evt_critical_section lock;
  evt_condition_variable not_empty;
  uint64_t refused_run;         // refusals since the last accepted push (0 while pushes get through)
  evt_message_payload** slots;  // `capacity` payload pointers
};
static_assert(sizeof(evt_engine) == 144);
static_assert(offsetof(evt_engine, capacity) == 0);
static_assert(offsetof(evt_engine, head) == 8);
static_assert(offsetof(evt_engine, tail) == 16);
static_assert(offsetof(evt_engine, count) == 24);
static_assert(offsetof(evt_engine, refused) == 32);
static_assert(offsetof(evt_engine, lock) == 40);
static_assert(offsetof(evt_engine, not_empty) == 80);
static_assert(offsetof(evt_engine, refused_run) == 128);
static_assert(offsetof(evt_engine, slots) == 136);

inline constexpr int EVT_PUSH_OK = 0;
inline constexpr int EVT_PUSH_NULL = -1;     // null engine or payload
inline constexpr int EVT_PUSH_REFUSED = -2;  // ring full: the payload still belongs to the caller

// Queues a payload: under the lock, refused when the ring is full (never waits, so a producer that
// holds the interpreter lock can never block on the consumer); otherwise stored at `tail` and one
// waiter of `not_empty` woken. A refused payload stays the caller's, who releases it through its
// payload_free. Every refusal is counted in `refused`; the engine reports them.
// evt_engine_push_locked is the same step for a caller that holds the lock already (and reads more
// of the record under it).
//
// `count` and `refused` change only under the lock, but through atomic stores (evt_engine_store):
// a consumer may then read them without the lock (evt_engine_load), to see whether anything is
// queued before it takes the lock.
inline void evt_engine_store(uint64_t* field, uint64_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }
inline uint64_t evt_engine_load(const uint64_t* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

inline int evt_engine_push_locked(evt_engine* engine, evt_message_payload* payload) {
  if (engine->count >= engine->capacity || !engine->slots) {
    evt_engine_store(&engine->refused, engine->refused + 1);
    ++engine->refused_run;
    return EVT_PUSH_REFUSED;
  }
  engine->slots[engine->tail] = payload;
  evt_engine_store(&engine->count, engine->count + 1);
  engine->tail = (engine->tail + 1) % engine->capacity;
  engine->refused_run = 0;
  pthread_cond_signal(&engine->not_empty);
  return EVT_PUSH_OK;
}

inline int evt_engine_push(evt_engine* engine, evt_message_payload* payload) {
  if (!engine || !payload) return EVT_PUSH_NULL;
  pthread_mutex_lock(&engine->lock);
  const int rc = evt_engine_push_locked(engine, payload);
  pthread_mutex_unlock(&engine->lock);
  return rc;
}
