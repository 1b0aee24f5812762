# The book-depth setting and its contexts, CONFIG and DataType.
import pickle

import pytest

from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)


def depth(qc):
    return qc.RUNTIME_MD_CONFIG.MD_CFG_BOOK_SIZE


def test_presets_set_and_restore_in_nesting_order(qc):
    assert depth(qc) == 10
    with qc.MD_BOOK5:
        assert depth(qc) == 5
        with qc.MD_BOOK20:
            assert depth(qc) == 20
            assert qc.CONFIG["market_data"]["BOOK_SIZE"] == 10
        assert depth(qc) == 5
    assert depth(qc) == 10


def test_tick_books_take_the_active_depth(qc, tr):
    levels = [(10 - i, 1, 1) for i in range(30)]
    for ctx, n in ((qc.MD_BOOK5, 5), (qc.MD_BOOK20, 20), (qc.MD_BOOK10, 10)):
        with ctx:
            tick = tr.TickData(ticker="D", timestamp=1.0, last_price=1.0, bid=levels, ask=levels[:3])
        assert len(tick.bid) == n and len(tick.ask) == 3
        assert tick.to_bytes()[62 + 1 + 112 + 1:][:8] == n.to_bytes(8, "little")  # capacity


def test_oversized_depth_is_refused_where_books_are_built(qc, tr):
    with qc.BookConfigContext(book_size=2 ** 40):
        assert depth(qc) == 2 ** 40
        with pytest.raises(ValueError, match="exceeds the limit"):
            tr.TickData(ticker="D", timestamp=1.0, last_price=1.0, bid=[(1, 1)])
    assert depth(qc) == 10


# Steps enter ("+") or leave ("-") one of the contexts a (book_size 7) and b (20); the depth after
# each step is checked. One object entered again before it is left restores, on each leaving, what
# its own entering saved.
@pytest.mark.parametrize("steps", [
    "+a7 +a7 -a7 -a10",
    "+a7 +b20 +a7 -a20 -b7 -a10",
    "+a7 +a7 +a7 -a7 -a7 -a10",
])
def test_nested_use_of_one_context_restores_in_order(qc, steps):
    ctx = {"a": qc.BookConfigContext(book_size=7), "b": qc.BookConfigContext(book_size=20)}
    for step in steps.split():
        op, name, expected = step[0], step[1], int(step[2:])
        if op == "+":
            ctx[name].__enter__()
        else:
            ctx[name].__exit__(None, None, None)
        assert depth(qc) == expected, step
    assert ctx["a"].originals == {} and ctx["b"].originals == {}


def test_nested_use_of_a_preset(qc):
    with qc.MD_BOOK5:
        with qc.MD_BOOK5:
            assert depth(qc) == 5
        assert depth(qc) == 5
    assert depth(qc) == 10


def test_failed_nested_entering_gives_back_the_outer_saved_value(qc):
    ctx = qc.BookConfigContext(book_size=7)
    with ctx:
        ctx.overrides["book_size"] = -1
        with pytest.raises(OverflowError):
            ctx.__enter__()
        assert depth(qc) == 7 and ctx.originals == {"book_size": 10}
    assert depth(qc) == 10 and ctx.originals == {}


@pytest.mark.parametrize("value, error", [(-1, OverflowError), ("x", TypeError), (2.5, TypeError)])
def test_bad_book_size_keeps_the_setting(qc, value, error):
    ctx = qc.BookConfigContext(book_size=value)
    with pytest.raises(error):
        ctx.__enter__()
    assert depth(qc) == 10
    assert ctx.originals == {"book_size": 10}


class Depth:
    """A book size only the context's dicts refer to; converting it may also run a callback."""

    def __init__(self, n, during=None):
        self.n, self.during = n, during

    def __index__(self):
        if self.during:
            self.during()
        return self.n


class RaisingKey(str):
    """The text book_size as a key whose next comparison raises `error`, once."""
    error = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        error, RaisingKey.error = RaisingKey.error, None
        if error:
            raise error
        return str.__eq__(self, other)


# A look-up of book_size that raises (an interrupt too) reaches the caller and changes nothing.
@pytest.mark.parametrize("error", [ValueError("boom"), KeyboardInterrupt()], ids=["ValueError", "interrupt"])
@pytest.mark.parametrize("where", ["overrides on entering", "originals on entering", "originals on leaving"])
def test_book_size_look_up_errors_reach_the_caller(qc, error, where):
    ctx = qc.BookConfigContext(book_size=7)
    if where == "originals on leaving":
        ctx.__enter__()
        ctx.originals = {RaisingKey("book_size"): 10}
    elif where == "originals on entering":
        ctx.originals = {RaisingKey("book_size"): 3}
    else:
        ctx.overrides = {RaisingKey("book_size"): 7}
    dicts = ctx.overrides, ctx.originals
    contents = [list(d.items()) for d in dicts]
    before = depth(qc)
    RaisingKey.error = error
    try:
        with pytest.raises(type(error)):
            if where == "originals on leaving":
                ctx.__exit__(None, None, None)
            else:
                ctx.__enter__()
    finally:
        RaisingKey.error = None
    assert depth(qc) == before and (ctx.overrides, ctx.originals) == dicts
    assert [list(d.items()) for d in dicts] == contents
    if where == "originals on leaving":
        ctx.__exit__(None, None, None)  # the key compares again: the saved depth goes back
    assert depth(qc) == 10


def test_entering_when_originals_and_overrides_are_one_dict(qc):
    ctx = qc.BookConfigContext(book_size=Depth(7))
    ctx.originals = ctx.overrides  # saving the depth replaces the value about to be converted
    with ctx:
        assert depth(qc) == 7
    assert depth(qc) == 10


def test_conversion_that_replaces_the_contexts_dicts(qc):
    def replace():
        ctx.overrides, ctx.originals = {}, {}

    ctx = qc.BookConfigContext(book_size=Depth(6, replace))
    ctx.__enter__()
    assert depth(qc) == 6 and ctx.originals == {}
    ctx.__exit__(None, None, None)  # the saved depth went into the dict that was replaced
    assert depth(qc) == 6
    with qc.BookConfigContext(book_size=10):
        pass
    qc.BookConfigContext(book_size=10).__enter__()  # back to the import-time depth for later tests
    assert depth(qc) == 10


def test_unpickling_refuses_what_a_subclass_new_returns_instead_of_a_context(qc):
    class Odd(qc.BookConfigContext):
        def __new__(cls, *args, **kwargs):
            return object()

    fn, args = qc.MD_BOOK5.__reduce__()
    with pytest.raises(TypeError, match="Cannot convert object to BookConfigContext"):
        fn(Odd, args[1], ({}, {"book_size": 1}))


def test_other_keys_are_ignored(qc):
    with qc.BookConfigContext(other=3):
        assert depth(qc) == 10


def test_none_dicts_raise(qc):
    ctx = qc.BookConfigContext(book_size=3)
    ctx.overrides = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        ctx.__enter__()


def test_pickling_keeps_overrides(qc):
    back = pickle.loads(pickle.dumps(qc.MD_BOOK5))
    assert type(back) is qc.BookConfigContext and back.overrides == {"book_size": 5}
    fn, args = qc.MD_BOOK5.__reduce__()
    assert args[1] == 0xff5236d
    for accepted in (0xff5236d, 0xe06136e, 0x33a90ea):
        assert fn(args[0], accepted, ({}, {"book_size": 1})).overrides == {"book_size": 1}
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x1 vs \(0xff5236d, 0xe06136e, "
                                                   r"0x33a90ea\) = \(originals, overrides\)\)"):
        fn(args[0], 1, ({}, {}))
    with pytest.raises(TypeError, match="Expected dict, got int"):
        fn(args[0], 0xff5236d, (1, {}))


@pytest.mark.parametrize("state, name", [(5, "int"), ([{}, {}], "list")])
def test_state_that_is_not_a_tuple_is_refused(qc, state, name):
    ctx = qc.BookConfigContext(book_size=3)
    with pytest.raises(TypeError, match=f"^Expected tuple, got {name}$"):
        ctx.__setstate__(state)
    assert (ctx.overrides, ctx.originals) == ({"book_size": 3}, {})


def context_class(qc, name):
    """A Python subclass (so the object has an instance dict) of the base context or of the book one."""
    import mintrel.env

    base = mintrel.env.EnvConfigContext if name == "env" else qc.BookConfigContext
    return type("Ctx", (base,), {})


@pytest.mark.parametrize("base", ["env", "book"])
@pytest.mark.parametrize(
    "state, error",
    [
        (({"book_size": 7}, 5), "Expected dict, got int"),  # a good first element, a bad second
        (({"book_size": 7}, [1]), "Expected dict, got list"),
        ((None, "x"), "Expected dict, got str"),
        ((5, {}), "Expected dict, got int"),
        (([("book_size", 7)], None), "Expected dict, got list"),
        (({"book_size": 7},), "takes exactly 2 arguments"),
        (({"book_size": 7}, {}, {"label": "new"}), "takes exactly 2 arguments"),
        ((), "takes exactly 2 arguments"),
        ([{"book_size": 7}, {}], "Expected tuple, got list"),
    ],
    ids=["second-int", "second-list", "second-str", "first-int", "first-list", "one-item", "three-items",
         "empty", "list"],
)
def test_a_refused_state_changes_nothing(qc, base, state, error):
    ctx = context_class(qc, base)(book_size=3)
    ctx.label = "old"
    with ctx:  # leaves a saved value in `originals` and the depth changed
        overrides, originals = ctx.overrides, ctx.originals
        before = (dict(overrides), dict(originals), depth(qc))
        with pytest.raises(TypeError, match=error):
            ctx.__setstate__(state)
        assert ctx.overrides is overrides and ctx.originals is originals
        assert (ctx.overrides, ctx.originals, depth(qc)) == before
        assert ctx.__dict__ == {"label": "old"}
    assert depth(qc) == 10 and ctx.originals == {}


@pytest.mark.parametrize("base", ["env", "book"])
def test_a_finaliser_run_by_setstate_sees_the_whole_new_state(qc, base):
    # Dropping the replaced dicts may run Python code; it must not find the context half restored.
    ctx = context_class(qc, base)()
    seen = []

    class Peek:
        def __del__(self):
            seen.append((ctx.overrides, ctx.originals))

    ctx.overrides = {"peek": Peek()}
    ctx.originals = {"peek": Peek()}
    new = ({"book_size": 4}, {"book_size": 9})
    ctx.__setstate__(new)
    assert seen == [new, new]
    assert (ctx.overrides, ctx.originals) == new


def test_subclass_pickles_its_instance_dict(qc):
    class Ctx(qc.BookConfigContext):
        pass

    ctx = Ctx(book_size=3)
    ctx.label = "x"
    import sys
    setattr(sys.modules[__name__], "Ctx", Ctx)
    Ctx.__qualname__ = "Ctx"
    back = pickle.loads(pickle.dumps(ctx))
    assert back.label == "x" and back.overrides == {"book_size": 3}


def test_config_is_read_only_and_complete(qc):
    config = qc.CONFIG
    assert list(config) == ["market_data", "market_data_buffer", "exchange_profile"]
    md = config["market_data"]
    assert list(md) == ["DEBUG", "BOOK_SIZE", "ID_SIZE", "LONG_ID_SIZE", "MAX_WORKERS", "MID_ALLOW_INT64",
                        "MID_ALLOW_INT128", "LONG_MID_ALLOW_INT64", "LONG_MID_ALLOW_INT128", "DTYPE_MIN_SIZE",
                        "DTYPE_MAX_SIZE", "MD_FILTER_ALL"]
    assert [md[k] for k in md] == [False, 10, 16, 128, 128, 1, 1, 1, 1, 80, 392, 254]
    assert dict(config["market_data_buffer"]) == {"MD_BUF_PTR_DEFAULT_CAP": 16, "MD_BUF_DATA_DEFAULT_CAP": 1024}
    ep = config["exchange_profile"]
    assert dict(ep) == {"SECONDS_PER_DAY": 86400.0, "SECONDS_PER_HOUR": 3600.0, "SECONDS_PER_MINUTE": 60.0,
                        "NANOS_PER_SECOND": 1e9, "MICROS_PER_SECOND": 1e6, "UNIX_EPOCH_ORDINAL": 719163,
                        "EX_PROFILE_ID_SIZE": 64, "EX_PROFILE_MIN_YEAR": 1, "EX_PROFILE_MAX_YEAR": 9999,
                        "EX_PROFILE_MAX_ORDINAL": 3652059}
    assert isinstance(ep["NANOS_PER_SECOND"], float)
    with pytest.raises(TypeError):
        config["x"] = 1
    with pytest.raises(TypeError):
        md["DEBUG"] = True


def test_data_type(qc):
    import enum
    assert issubclass(qc.DataType, enum.IntEnum)
    assert [(m.name, m.value) for m in qc.DataType] == [
        ("DTYPE_UNKNOWN", 0), ("DTYPE_INTERNAL", 1), ("DTYPE_MARKET_DATA", 10), ("DTYPE_TRANSACTION", 20),
        ("DTYPE_ORDER", 30), ("DTYPE_TICK_LITE", 31), ("DTYPE_TICK", 32), ("DTYPE_BAR", 40),
        ("DTYPE_REPORT", 50), ("DTYPE_INSTRUCTION", 51)]
    assert qc.DataType(32) is qc.DataType.DTYPE_TICK
    with pytest.raises(ValueError):
        qc.DataType(2)


def test_runtime_config_class(qc):
    assert qc._RuntimeMarketDataConfig.__doc__ == "Property-based accessor for MD_CFG_BOOK_SIZE (may change at runtime)."
    with pytest.raises(AttributeError):
        qc.RUNTIME_MD_CONFIG.MD_CFG_BOOK_SIZE = 3
