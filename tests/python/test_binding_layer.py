"""The binding layer through two probe extension modules built only for the tests."""
import importlib.util
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import _pyrt_probe_a as a
import _pyrt_probe_b as b
from subinterpreters import run_in_subinterpreter


def test_bound_variable_sees_later_assignment():
    a.set_counter(5)
    assert b.read_counter() == 5
    a.set_counter(-12)
    assert b.read_counter() == -12


def test_bound_function_is_callable():
    assert b.call_twice(21.5) == 43.0


def test_binding_failures_have_their_texts():
    with pytest.raises(ImportError, match=r"^_pyrt_probe_a does not export expected C variable MISSING$"):
        b.bind_missing()
    with pytest.raises(
        TypeError,
        match=r"^C variable _pyrt_probe_a\.COUNTER has wrong signature \(expected int, got long\)$",
    ):
        b.bind_wrong()


def test_private_variable_is_bound_without_a_named_entry():
    assert "PRIVATE_COUNTER" not in a.__native_exports__ and not hasattr(a, "PRIVATE_COUNTER")
    a.set_counter(7)
    assert b.bind_private("PRIVATE_COUNTER", "long") == 7
    with pytest.raises(ImportError, match=r"^_pyrt_probe_a does not export expected C variable COUNTER$"):
        b.bind_private("COUNTER", "long")  # a named entry is not a private one
    with pytest.raises(
        TypeError,
        match=r"^C variable _pyrt_probe_a\.PRIVATE_COUNTER has wrong signature \(expected int, got long\)$",
    ):
        b.bind_private("PRIVATE_COUNTER", "int")


def test_class_import_size_check():
    assert b.import_base_sized(0) is a.Base
    with pytest.raises(ValueError, match="smaller"):
        b.import_base_sized(8)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert b.import_base_sized(-8) is a.Base
    assert any("larger" in str(w.message) for w in caught)


def test_owning_references_count_each_step():
    obj = object()
    # borrow +1, copy +2, move keeps +2, casts keep the reference, reset drops one, scope end the rest
    assert b.ref_steps(obj) == (1, 2, 2, 2, 1, 0)


def test_method_table_extended_by_subclass_in_another_module():
    d = b.Derived(3.0)
    assert isinstance(d, a.Base)
    # slot 0 comes from the derived table (scale, then + 1); slot 1 is the derived's own
    assert b.table_calls(d, 2.0) == (7.0, 5.0)
    # the Python-visible method reaches the base's native code
    assert d.scale(2.0) == 6.0


def test_dispatching_native_call_runs_python_override():
    class Doubled(a.Base):
        def scale(self, x):
            return super().scale(x) * 10

    obj = Doubled(2.0)
    assert a.call_scale(obj, 3.0) == 60.0  # native caller sees the override
    assert a.call_scale(a.Base(2.0), 3.0) == 6.0

    class Bad(a.Base):
        def scale(self, x):
            return "no"

    with pytest.raises(TypeError, match=r"^Cannot convert str to double$"):
        a.call_scale(Bad(), 1.0)


def test_error_guard_puts_back_exactly_what_it_saved():
    # the error raised inside the guard is dropped; the saved one comes back
    with pytest.raises(KeyError, match="first"):
        a.guarded(KeyError("first"), ValueError("second"))
    # nothing was pending: nothing is pending afterwards (and inside, nothing was either)
    assert a.guarded(None, ValueError("second")) is True


def test_text_memo_checks_the_bytes_behind_a_known_address():
    first = a.memo_text(b"AAPL")
    assert first == "AAPL" and a.memo_text(b"AAPL") is first
    # same address, other text (a reused buffer): never the old str
    assert a.memo_text(b"MSFT") == "MSFT"
    assert a.memo_text(b"MSF") == "MSF"
    assert a.memo_text("été".encode()) == "été"


def test_text_memo_keeps_two_texts_whose_addresses_pick_the_same_slots():
    # A replay alternates between tickers: two of them whose texts land on one pair of slots must
    # not push each other out, and a third one there replaces the one used least recently.
    by_pair = {}
    for buffer in range(16):
        by_pair.setdefault(a.memo_pair(buffer), []).append(buffer)
    x, y, z = next(buffers for buffers in by_pair.values() if len(buffers) >= 3)[:3]
    texts = {x: b"600000.SH", y: b"600036.SH", z: b"601318.SH"}

    def decodes(*buffers):
        before = a.memo_decoded()
        for buffer in buffers:
            assert a.memo_text(texts[buffer], buffer) == texts[buffer].decode()
        return a.memo_decoded() - before

    assert decodes(x, y) <= 2
    assert decodes(x, y, x, y, y, x) == 0
    assert decodes(z) == 1  # x was used last, y makes room
    assert decodes(x, z) == 0 and decodes(y) == 1


def test_instance_dict_entry_does_not_apply_without_dict():
    # Base has no instance dict: nothing can be attached, so no override path exists
    with pytest.raises(AttributeError):
        a.Base().scale = lambda x: 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: a.demo(), r"^demo\(\) takes at least 1 positional argument \(0 given\)$"),
        (lambda: a.demo(1, 2, 3, key=1), r"^demo\(\) takes at most 2 positional arguments \(3 given\)$"),
        (lambda: a.demo(1), r"^demo\(\) needs keyword-only argument key$"),
        (lambda: a.demo(1, a=2, key=3), r"^demo\(\) got multiple values for keyword argument 'a'$"),
    ],
)
def test_argument_error_texts(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_argument_parsing_places_values():
    assert a.demo(1, key=2) == (1, None, 2, None, {})
    assert a.demo(a=1, b=2, key=3, c=4, z=5) == (1, 2, 3, 4, {"z": 5})


@pytest.mark.parametrize(
    "fn, value, exc, message",
    [
        (a.to_uint8, -1, OverflowError, r"^can't convert negative value to uint8_t$"),
        (a.to_uint8, 256, OverflowError, r"^value too large to convert to uint8_t$"),
        (a.to_uint32, 2**32, OverflowError, r"^value too large to convert to uint32_t$"),
        (a.to_int8, 128, OverflowError, r"^value too large to convert to int8_t$"),
        (a.to_int8, -129, OverflowError, r"^value too large to convert to int8_t$"),
        (a.to_uint64, 2**64, OverflowError, r"^value too large to convert to uint64_t$"),
        (a.to_uint64, -(2**70), OverflowError, r"^can't convert negative value to uint64_t$"),
        (a.to_int64, 2**63, OverflowError, r"^value too large to convert to int64_t$"),
        (a.to_uint8, 1.5, TypeError, r"integer"),
    ],
)
def test_integer_conversion_errors(fn, value, exc, message):
    with pytest.raises(exc, match=message):
        fn(value)


@pytest.mark.parametrize(
    "fn, value",
    [(a.to_uint8, 255), (a.to_uint8, 0), (a.to_int8, -128), (a.to_uint64, 2**64 - 1), (a.to_int64, -(2**63)), (a.to_uint32, True)],
)
def test_integer_conversion_bounds(fn, value):
    assert fn(value) == value


def test_argument_type_check():
    assert a.expect_base(b.Derived(), False)
    assert a.expect_base(None, True)
    with pytest.raises(
        TypeError, match=r"^Argument 'obj' has incorrect type \(expected _pyrt_probe_a.Base, got NoneType\)$"
    ):
        a.expect_base(None, False)


def test_version_warning():
    with pytest.warns(Warning) as caught:
        a.check_version(3, 14)
    text = str(caught[0].message)
    v = sys.version_info
    assert text == (
        f"compile time Python version 3.14 of module '_pyrt_probe_a' does not match "
        f"runtime version {v.major}.{v.minor}"
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        a.check_version(v.major, v.minor)  # same version: silent


def test_debug_checks_follow_interpreter_flag():
    with pytest.raises(AssertionError, match="debug check failed"):
        a.debug_assert()
    out = subprocess.run(
        [sys.executable, "-O", "-c", "import _pyrt_probe_a as a; a.debug_assert(); print('skipped')"],
        capture_output=True, text=True, cwd=a.__file__.rsplit("/", 1)[0],
    )
    assert out.stdout.strip() == "skipped", out.stderr


def test_reimport_returns_same_module_and_second_module_object_is_refused():
    assert importlib.import_module("_pyrt_probe_a") is a
    spec = importlib.util.find_spec("_pyrt_probe_a")
    other = importlib.util.module_from_spec(spec)
    assert other is not a
    with pytest.raises(
        RuntimeError,
        match=r"^Module '_pyrt_probe_a' has already been imported\. Re-initialisation is not supported\.$",
    ):
        spec.loader.exec_module(other)
    # reloading runs the set-up on the module object it already ran on: a no-op, not a refusal
    assert importlib.reload(a) is a


PROBE_DIR = a.__file__.rsplit("/", 1)[0]
REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."
ATTEMPT = f"import sys; sys.path.insert(0, {PROBE_DIR!r}); import _pyrt_probe_a"


def test_second_interpreter_is_refused():
    failure = run_in_subinterpreter(ATTEMPT)
    assert failure is not None and REFUSAL in failure
    # one with its own GIL is refused too (from 3.12 on by the interpreter, before the module runs)
    failure = run_in_subinterpreter(ATTEMPT, isolated=True)
    assert failure is not None and "ImportError" in failure


def test_main_interpreter_imports_after_a_subinterpreter_tried_first():
    code = f"""
        import sys
        sys.path[:0] = [{PROBE_DIR!r}, {os.path.dirname(__file__)!r}]
        from subinterpreters import run_in_subinterpreter
        def refused():
            failure = run_in_subinterpreter({ATTEMPT!r})
            return failure is not None and {REFUSAL!r} in failure
        print(refused())
        import _pyrt_probe_a
        _pyrt_probe_a.set_counter(3)
        print("main imported")
        print(refused())
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n") == ["True", "main imported", "True", ""]
