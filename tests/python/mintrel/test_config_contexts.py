"""The mintrel stand-in: configuration-context base classes and the 128-bit bounds."""
import pickle

import pytest

import mintrel.env as env
from mintrel.backports import pylong


def test_pylong_bounds_and_their_named_variables():
    assert pylong._UINT128_MAX == 2**128 - 1
    assert pylong._INT128_MIN == -(2**127)
    exports = pylong.__native_exports__
    assert list(exports) == ["_UINT128_MAX", "_INT128_MIN"]
    for capsule in exports.values():
        assert 'capsule object "PyObject *"' in repr(capsule)


def test_env_exports():
    exports = env.__native_exports__
    assert {name: repr(c).split('"')[1] for name, c in exports.items()} == {
        "DEFAULT_ALLOCATOR_SCHEMATIC": "allocator_protocol *",
        "NO_DEFAULT": "PyObject *",
        "c_allocator_config_register_flag": "int (const char *, bool *)",
    }
    assert env.NO_DEFAULT is env.NO_DEFAULT


@pytest.mark.parametrize("cls", [env.EnvConfigContext, env.AllocatorConfigContext])
def test_keywords_become_overrides(cls):
    ctx = cls(locked=True, anything=[1])
    assert ctx.overrides == {"locked": True, "anything": [1]}
    assert ctx.originals == {}
    assert cls().overrides == {}
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        cls(1)


def test_env_context_enters_and_leaves():
    ctx = env.EnvConfigContext(x=1)
    with ctx as entered:
        assert entered is ctx
    ctx.overrides = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        ctx.__enter__()
    with pytest.raises(TypeError, match="Expected dict, got int"):
        ctx.originals = 3


def test_env_context_pickles_its_two_dicts():
    ctx = env.EnvConfigContext(a=1)
    ctx.originals["a"] = 0
    back = pickle.loads(pickle.dumps(ctx))
    assert type(back) is env.EnvConfigContext
    assert (back.overrides, back.originals) == ({"a": 1}, {"a": 0})


@pytest.mark.parametrize("state, name", [(5, "int"), ([{}, {}], "list"), (None, "NoneType"), ("ab", "str")])
def test_env_context_state_must_be_a_tuple(state, name):
    ctx = env.EnvConfigContext(a=1)
    with pytest.raises(TypeError, match=f"^Expected tuple, got {name}$"):
        ctx.__setstate__(state)
    assert (ctx.overrides, ctx.originals) == ({"a": 1}, {})
    ctx.__setstate__(({"b": 2}, None))
    assert (ctx.overrides, ctx.originals) == ({"b": 2}, None)


def test_allocator_context_cannot_be_pickled():
    ctx = env.AllocatorConfigContext(shared=True)
    text = "self.allocator_schematic cannot be converted to a Python object for pickling"
    with pytest.raises(TypeError, match=text):
        pickle.dumps(ctx)
    with pytest.raises(TypeError, match=text):
        ctx.__setstate__(({}, {}))


def test_class_layouts():
    # [vt], overrides, originals after the object head; the allocator context adds its template.
    assert env.EnvConfigContext.__basicsize__ == object.__basicsize__ + 3 * 8
    assert env.AllocatorConfigContext.__basicsize__ >= env.EnvConfigContext.__basicsize__ + 8
    assert issubclass(env.AllocatorConfigContext, env.EnvConfigContext)


def test_allocator_context_saves_only_registered_flags_it_overrides():
    # Without a registered flag nothing is saved; with c_memplan imported its three flags are
    # registered and entering saves the overridden ones before the context's own activation.
    from varnel.base import c_memplan  # noqa: F401  (registers locked/shared/freelist)

    assert set(env.registered_flags()) >= {"locked", "shared", "freelist"}
    ctx = env.AllocatorConfigContext(locked=True, unrelated=1)
    before = env.registered_flags()["locked"]
    with ctx:
        assert ctx.originals == {"locked": before}
    assert ctx.originals == {}
