# The byte-keyed map through EventHookMap: growth and tombstones, insertion order, XXH3-64 hashes
# (checked against the xxhash package), and the read-only views of an engine's maps.
import gc

import pytest
import xxhash

from dorvik.capi import c_engine_ex, c_topic

EventHookMap = c_engine_ex.EventHookMap


@pytest.mark.parametrize("seed", [0, 1, 12345, 2**64 - 1])
@pytest.mark.parametrize("key", ["a", "realtime.{ticker}.{dtype}", "x" * 300, "ünïcode.键", b"\x00\xff raw"])
def test_hash_is_xxh3_64(seed, key):
    data = key.encode() if isinstance(key, str) else key
    m = EventHookMap(seed=seed)
    assert m.seed == seed
    assert m.hash(key) == xxhash.xxh3_64_intdigest(data, seed=seed)


def test_growth_from_16_to_32_on_the_ninth_key():
    m = EventHookMap()
    assert m.capacity == 0
    for i in range(8):
        m[f"k{i}"] = i
    assert (m.capacity, m.used, len(m)) == (16, 8, 8)
    m["k8"] = 8
    assert (m.capacity, m.used, len(m)) == (32, 9, 9)
    assert m.keys() == [f"k{i}" for i in range(9)]
    assert [m[f"k{i}"] for i in range(9)] == list(range(9))


def test_handler_churn_through_new_topics_keeps_the_maps_small():
    engine = c_engine_ex.DorvikEx()
    kept = [f"kept.{i}" for i in range(10)]
    for topic in kept:
        engine.register_handler(topic=topic, handler=print)
    for i in range(20000):
        for topic in (f"churn.{i}", f"churn.{i}.{{x}}"):
            engine.register_handler(topic=topic, handler=print)
            engine.unregister_handler(topic=topic, handler=print)
    exact, generic = engine.exact_topic_map, engine.generic_topic_map
    assert exact.keys() == kept and len(generic) == 0
    # 10 live keys fit a quarter of 64 slots; the churn alone would otherwise double the tables
    # to tens of thousands of slots.
    assert exact.capacity <= 64 and generic.capacity <= 16, (exact.capacity, generic.capacity)


def test_update_removal_tombstones_and_order():
    m = EventHookMap()
    for k in "abcde":
        m[k] = k.upper()
    m["c"] = "new"
    assert (len(m), m.used) == (5, 5)
    del m["b"]
    assert (len(m), m.used) == (4, 5) and "b" not in m
    with pytest.raises(KeyError):
        del m["b"]
    with pytest.raises(KeyError):
        m["b"]
    m.rehash(64)
    assert (m.capacity, m.used) == (64, 4)
    assert m.items() == [("a", "A"), ("c", "new"), ("d", "D"), ("e", "E")]
    with pytest.raises(ValueError, match="cannot rehash 4 entries into 3 slots"):
        m.rehash(3)
    assert m.capacity == 64 and list(m) == ["a", "c", "d", "e"]
    with pytest.raises(KeyError):
        m[""] = 1
    with pytest.raises(TypeError):
        m[1] = 1


def test_values_in_insertion_order_as_a_list_of_their_own():
    m = EventHookMap()
    raw = object()
    m["a"], m[b"\xff"], m["c"] = "first", raw, "C"
    m["a"] = "A"  # an update keeps the key's place
    del m["c"]
    values = m.values()
    assert values == ["A", raw] and values[1] is raw
    m["d"] = "D"
    assert values == ["A", raw] and m.values() == ["A", raw, "D"]
    assert EventHookMap().values() == []


def test_values_are_held_and_released():
    import weakref

    class Value:
        pass

    m = EventHookMap()
    v = Value()
    m["k"] = v
    m["k"] = v  # an update keeps one reference
    ref = weakref.ref(v)
    del v
    assert ref() is not None
    del m["k"]
    assert ref() is None
    # A cycle through the map is collected.
    m, v = EventHookMap(), Value()
    m["k"], v.m = v, m
    ref = weakref.ref(v)
    del m, v
    gc.collect()
    assert ref() is None


def test_engine_map_views_are_read_only():
    engine = c_engine_ex.DorvikEx()
    engine.register_handler(topic="a.b", handler=print)
    engine.register_handler(topic="a.{x}", handler=print)
    exact, generic = engine.exact_topic_map, engine.generic_topic_map
    assert exact.keys() == ["a.b"] and generic.keys() == ["a.{x}"]
    assert exact["a.b"].topic == c_topic.Topic("a.b")
    with pytest.raises(TypeError, match="read-only"):
        exact["x"] = 1
    del engine
    gc.collect()
    assert exact.keys() == ["a.b"]  # the view keeps the engine's map alive
