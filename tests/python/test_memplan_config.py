"""varnel.base.c_memplan: flags, MDConfigContext and its presets, the live flag view, templates."""
import pickle

import pytest

import _memplan_probe as probe
from mintrel.env import AllocatorConfigContext
from varnel.base import c_memplan as m

CFG = m.RUNTIME_ALLOCATOR_CONFIG


def flags():
    return (CFG.MD_CFG_LOCKED, CFG.MD_CFG_SHARED, CFG.MD_CFG_FREELIST)


@pytest.fixture(autouse=True)
def flags_unchanged():
    assert flags() == (False, True, True)
    yield
    assert flags() == (False, True, True)


def test_flags_after_import_and_through_the_bound_variables():
    assert flags() == (False, True, True)
    assert probe.flags() == flags()
    with m.MD_LOCKED:
        assert probe.flags() == (True, True, True)  # a binding sees later assignments


def test_named_variables_in_order_with_signatures():
    got = [(name, repr(c).split('"')[1]) for name, c in m.__native_exports__.items()]
    assert got == [
        ("MD_DEFAULT_ALLOCATOR", "allocator_protocol *"),
        ("MD_HEAP_ALLOCATOR", "allocator_protocol *"),
        ("MD_SHM_ALLOCATOR", "allocator_protocol *"),
        ("MD_CFG_FREELIST", "bool"),
        ("MD_CFG_LOCKED", "bool"),
        ("MD_CFG_SHARED", "bool"),
        ("HEAP_ALLOCATOR", "heap_allocator *"),
        ("SHM_ALLOCATOR", "shm_allocator_ctx *"),
        ("MD_FREELIST", "MDConfigContext *"),
        ("MD_LOCKED", "MDConfigContext *"),
        ("MD_LOCKFREE", "MDConfigContext *"),
        ("MD_SHARED", "MDConfigContext *"),
    ]


@pytest.mark.parametrize("name", ["MD_CFG_LOCKED", "HEAP_ALLOCATOR", "SHM_ALLOCATOR", "MD_DEFAULT_ALLOCATOR"])
def test_flags_and_allocators_are_not_module_attributes(name):
    assert not hasattr(m, name)


@pytest.mark.parametrize("name, overrides", [
    ("MD_SHARED", {"shared": True}),
    ("MD_LOCKED", {"locked": True}),
    ("MD_LOCKFREE", {"locked": False}),
    ("MD_FREELIST", {"freelist": True}),
])
def test_presets(name, overrides):
    preset = getattr(m, name)
    assert type(preset) is m.MDConfigContext
    assert preset.overrides == overrides


def test_class_derives_from_the_base_package_and_adds_no_field():
    assert m.MDConfigContext.__mro__[1] is AllocatorConfigContext
    assert m.MDConfigContext.__basicsize__ == AllocatorConfigContext.__basicsize__


@pytest.mark.parametrize("overrides, inside", [
    ({"locked": True}, (True, True, True)),
    ({"shared": 0}, (False, False, True)),
    ({"freelist": ""}, (False, True, False)),
    ({"locked": 1, "shared": [], "freelist": None}, (True, False, False)),
    ({"other": False, "LOCKED": True}, (False, True, True)),
])
def test_context_sets_flags_while_active(overrides, inside):
    with m.MDConfigContext(**overrides):
        assert flags() == inside


def test_nested_repeated_and_interleaved_contexts_restore_what_they_found():
    with m.MD_LOCKED:
        with m.MD_LOCKFREE:
            assert CFG.MD_CFG_LOCKED is False
            with m.MD_LOCKED:
                with m.MD_LOCKED:  # the same object again
                    assert CFG.MD_CFG_LOCKED is True
                assert CFG.MD_CFG_LOCKED is True
            assert CFG.MD_CFG_LOCKED is False
        assert CFG.MD_CFG_LOCKED is True
    assert CFG.MD_CFG_LOCKED is False
    for _ in range(3):  # repeated use of one context
        with m.MD_SHARED, m.MDConfigContext(shared=False):
            assert CFG.MD_CFG_SHARED is False
        assert CFG.MD_CFG_SHARED is True
    # Interleaved (not nested) exits: each context restores only the flags it overrode.
    a, b = m.MDConfigContext(locked=True), m.MDConfigContext(shared=False)
    a.__enter__()
    b.__enter__()
    a.__exit__(None, None, None)
    assert (CFG.MD_CFG_LOCKED, CFG.MD_CFG_SHARED) == (False, False)
    b.__exit__(None, None, None)


def test_exception_in_the_body_still_restores():
    with pytest.raises(ZeroDivisionError):
        with m.MDConfigContext(locked=True, freelist=False):
            1 / 0


class Unbool:
    def __bool__(self):
        raise RuntimeError("no truth")


def test_failing_truth_test_propagates_and_leaves_no_flag_changed():
    ctx = m.MDConfigContext(locked=True, shared=Unbool(), freelist=False)
    with pytest.raises(RuntimeError, match="no truth"):
        with ctx:
            pytest.fail("body must not run")
    # "locked" was applied before the failure and "freelist" never reached; the failed entry puts
    # "locked" back, since no __exit__ will follow.
    assert flags() == (False, True, True)
    assert ctx.originals == {}


def test_failing_truth_test_natively_stops_at_that_key():
    ctx = m.MDConfigContext(locked=True, shared=Unbool(), freelist=False)
    with pytest.raises(RuntimeError, match="no truth"):
        probe.activate(ctx)
    assert flags() == (True, True, True)  # later keys skipped
    probe.deactivate(m.MDConfigContext())  # nothing in originals: nothing restored
    assert flags() == (True, True, True)
    ctx.originals = {"locked": False}
    probe.deactivate(ctx)


@pytest.mark.parametrize("field", ["overrides", "originals"])
def test_none_bookkeeping_is_a_type_error(field):
    ctx = m.MDConfigContext(locked=True)
    setattr(ctx, field, None)
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        if field == "overrides":
            ctx.__enter__()
        else:
            probe.deactivate(ctx)
    assert flags() == (False, True, True)


def test_native_slots_are_reached_through_the_table():
    ctx = m.MDConfigContext(freelist=False)
    probe.activate(ctx)  # table slot 0 applies the overrides
    assert CFG.MD_CFG_FREELIST is False
    ctx.originals = {"freelist": True}
    probe.deactivate(ctx)  # slot 1 restores from originals
    assert CFG.MD_CFG_FREELIST is True


def test_set_allocator_schematic():
    ctx = m.MDConfigContext()
    default = probe.template_fields("MD_DEFAULT_ALLOCATOR")["address"]
    assert probe.set_schematic(ctx, None) == default
    assert probe.set_schematic(ctx, "MD_HEAP_ALLOCATOR") == probe.template_fields("MD_HEAP_ALLOCATOR")["address"]


@pytest.mark.parametrize("obj", [m.MD_SHARED, m.MDConfigContext(locked=True)])
def test_not_picklable(obj):
    text = "self.allocator_schematic cannot be converted to a Python object for pickling"
    with pytest.raises(TypeError, match=text):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match=text):
        obj.__reduce__()
    with pytest.raises(TypeError, match=text):
        obj.__setstate__(({}, {}))


def test_runtime_allocator_config():
    assert isinstance(CFG, m._RuntimeAllocatorConfig)
    assert m._RuntimeAllocatorConfig.__doc__ == (
        "Property-based accessor for live MD_CFG_* globals.\n\n"
        "    Unlike the compile-time CONFIG mappingproxy, these properties read the\n"
        "    CURRENT value, which may change when an MDConfigContext is active.\n    ")
    for name in ("MD_CFG_LOCKED", "MD_CFG_SHARED", "MD_CFG_FREELIST"):
        assert type(getattr(CFG, name)) is bool
        with pytest.raises(AttributeError):
            setattr(CFG, name, True)


@pytest.mark.parametrize("name, expected", [
    ("MD_DEFAULT_ALLOCATOR", dict(shm_control=True, shm_ctx=True, heap=True, with_lock=0, with_shm=1, with_freelist=1)),
    ("MD_SHM_ALLOCATOR", dict(shm_control=True, shm_ctx=True, heap=None, with_lock=1, with_shm=1, with_freelist=1)),
    ("MD_HEAP_ALLOCATOR", dict(shm_control=None, shm_ctx=None, heap=True, with_lock=1, with_shm=0, with_freelist=1)),
])
def test_templates(name, expected):
    fields = probe.template_fields(name)
    del fields["address"]
    assert fields == expected


def test_template_keeps_its_import_time_flags():
    with m.MDConfigContext(shared=False, freelist=False, locked=True):
        assert probe.template_fields("MD_DEFAULT_ALLOCATOR")["with_shm"] == 1
        assert probe.template_fields("MD_DEFAULT_ALLOCATOR")["with_lock"] == 0


def test_allocators():
    a = probe.allocators()
    assert {k: a["heap"][k] for k in ("initial_page_size", "max_page_size", "page_align")} == {
        "initial_page_size": 65536, "max_page_size": 16777216, "page_align": 4096}
    import os
    shm = a["shm"]
    assert shm["prefix"] == "c_md_shm"
    assert shm["name"] == "c_md_shm_ac_%x" % os.getpid()
    assert shm["owner_pid"] == os.getpid()
    assert (shm["initial_page_size"], shm["max_page_size"], shm["page_align"]) == (65536, 16777216, 4096)


@pytest.mark.parametrize("name, source", [
    ("MD_DEFAULT_ALLOCATOR", "shm"), ("MD_SHM_ALLOCATOR", "shm"), ("MD_HEAP_ALLOCATOR", "heap")])
def test_allocation_through_the_templates(name, source):
    blocks = [probe.alloc(name, n) for n in (80, 200, 392)]
    for b in blocks:
        assert probe.block_source(b) == source
        assert probe.peek(b) == 0
        probe.poke(b, 12345)
        assert probe.peek(b) == 12345
    for b in blocks:
        probe.free(b)
    again = probe.alloc(name, 392)
    assert again == blocks[-1] and probe.peek(again) == 0  # reused from the free list, zeroed
    probe.free(again)


def test_truth_test_that_replaces_the_contexts_dicts():
    class Replacing:
        def __bool__(self):
            ctx.overrides = {}  # drops the dict the activation is reading
            ctx.originals = {}
            return True

    ctx = m.MDConfigContext(locked=Replacing(), shared=False)
    with ctx:
        assert flags() == (True, False, True)  # both keys applied from the dict as it was entered
        ctx.originals = {"locked": False, "shared": True}


def test_key_comparison_that_replaces_the_overrides():
    holder = []

    class Colliding(str):
        """A key hashing as "shared": looking "shared" up compares with it."""

        def __hash__(self):
            return hash("shared")

        def __eq__(self, other):
            if holder:
                holder.pop().overrides = {}  # drops the dict being searched...
                kept.append({"freelist": False})  # ...whose memory the next dict may take
            return str.__eq__(self, other)

    kept = []
    ctx = m.MDConfigContext(**{Colliding("x"): 1, "locked": True})
    holder.append(ctx)
    with ctx:
        # Only what the dict held when the context was entered is saved ("freelist" never was).
        assert ctx.overrides == {} and ctx.originals == {"locked": False}
