# FilterMode against a small table model of the filter rules.
import pickle
import struct

import pytest

from md_samples import capsule_address, header_bytes
from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)

FLAGS = {"AUTO": 1, "NO_INTERNAL": 2, "NO_CANCEL": 4, "NO_AUCTION": 8, "NO_BREAK": 16, "NO_ORDER": 32,
         "NO_TRADE": 64, "NO_TICK": 128}


def model_keeps(dtype, side, phase, flags):
    drops = {
        2: dtype == 1,
        4: dtype in (20, 30) and (side & 0xFF) < 4,
        8: phase in (128, 192),
        16: phase in (16, 32, 48, 64),
        32: dtype == 30,
        64: dtype == 20,
        128: dtype in (31, 32),
    }
    return not any(flags & bit and hit for bit, hit in drops.items())


def record(qc, dtype, side, phase):
    session = bytearray(48)
    session[15] = phase
    session[16:18] = (2024).to_bytes(2, "little")
    payload = bytearray(qc.MarketData.buffer_size(dtype) - 72)
    if dtype in (20, 30):
        payload[16:20] = struct.pack("<i", side)
    payload = bytes(payload[:112]) + (b"\0\0" if dtype == 32 else b"")
    return qc.MarketData.from_bytes(header_bytes(dtype, session=bytes(session)) + payload)


@pytest.mark.parametrize("dtype", [20, 30, 31, 32])
@pytest.mark.parametrize("side", [0, 1, 2, 3, 4, 10, 16, 260])
@pytest.mark.parametrize("phase", [0, 16, 32, 48, 64, 128, 192, 208, 80])
def test_mask_matches_the_model(qc, tr, dtype, side, phase):
    md = record(qc, dtype, side, phase)
    for flags in [0, 1, 2, 4, 8, 16, 32, 64, 128, 254, 255, 4 | 16, 8 | 64]:
        assert qc.FilterMode(flags).mask_data(md) is model_keeps(dtype, side, phase, flags), flags


def test_mask_of_none_and_objects_without_record(qc):
    fm = qc.FilterMode(0)
    assert fm.mask_data(None) is False
    assert fm.mask_data(qc.MarketData()) is False
    with pytest.raises(TypeError, match="Argument 'market_data' has incorrect type"):
        fm.mask_data(5)


def test_constants_and_constructors(qc):
    for name, value in FLAGS.items():
        constant = getattr(qc.FilterMode, name)
        assert isinstance(constant, qc.FilterMode) and constant == value and constant.frozen
    assert qc.FilterMode.all() == 254 and qc.FilterMode[6] == 6
    assert qc.FilterMode(qc.FilterMode(6)) == 6
    assert qc.FilterMode.all.__doc__ == "FilterMode.all(cls)"


def test_frozen_instances_refuse_changes(qc):
    fm = qc.FilterMode(6)
    assert fm.frozen
    with pytest.raises(ValueError, match="Cannot modify a frozen FilterMode instance. Create a new instance instead."):
        fm |= 8
    assert fm == 6
    for method in (fm.enable_flags, fm.disable_flag):
        with pytest.raises(ValueError, match="frozen"):
            method(2)
    fm.unfreeze()
    fm |= 8
    assert fm == 14 and fm.enable_flags(16) is False and fm == 30
    assert fm.disable_flag(2) is False and fm == 28
    fm &= 12
    fm ^= 1
    assert fm.value == 13
    fm.freeze()
    assert fm.frozen is True


@pytest.mark.parametrize("flags, inverted", [(1, 255), (254, 0), (255, 1), (0, 254), (6, 248), (7, 249)])
def test_inversion_keeps_auto(qc, flags, inverted):
    assert (~qc.FilterMode(flags)).value == inverted


def test_operators_names_and_membership(qc):
    fm = qc.FilterMode(6)
    assert (fm | 8).value == 14 and (fm & 4).value == 4 and (fm ^ 2).value == 4
    assert (fm | 8).frozen and fm.value == 6
    with pytest.raises(TypeError):
        8 | fm
    assert 4 in fm and 12 not in fm
    assert fm.name == "NO_INTERNAL|NO_CANCEL" and qc.FilterMode(0).name == "None"
    assert repr(fm) == "<FilterMode: 0x6>(NO_INTERNAL|NO_CANCEL)"
    assert fm.get_flags() == ["NO_INTERNAL", "NO_CANCEL"]
    assert fm.flags == [qc.FilterMode.NO_INTERNAL, qc.FilterMode.NO_CANCEL]
    assert int(fm) == 6 and fm != 7
    with pytest.raises(TypeError):
        fm < 7
    with pytest.raises(TypeError):
        fm == "x"
    assert "mask_data" in dir(fm)


def test_not_picklable(qc):
    with pytest.raises(TypeError):
        pickle.dumps(qc.FilterMode(6))


def native_mask_data(qc):
    """Slot 6 of FilterMode's table of native methods, as another module calls it."""
    import ctypes
    _, table = capsule_address(qc.FilterMode.__dict__["__native_methods__"])
    slot = ctypes.c_void_p.from_address(table + 6 * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_int)(slot)


def test_python_override_runs_for_native_callers(qc, samples):
    class Everything(qc.FilterMode):
        def mask_data(self, market_data):
            return True

    class Broken(qc.FilterMode):
        def mask_data(self, market_data):
            return "yes"

    mask = native_mask_data(qc)
    assert mask(qc.FilterMode(254), samples[20], 0) == 0
    assert mask(Everything(254), samples[20], 0) == 1
    assert mask(Everything(254), samples[20], 1) == 0  # skip_dispatch reaches the native rule
    with pytest.raises(TypeError, match="Expected bool, got str"):
        mask(Broken(0), samples[20], 0)


def logged(qc, bits, answer):
    """A FilterMode subclass instance whose four flag methods log their arguments and give `answer`
    back (raise it, when it is an exception)."""

    class Logged(qc.FilterMode):
        def enable_flags(self, flag_to_enable):
            return self.log("enable_flags", flag_to_enable)

        def disable_flag(self, flag_to_disable):
            return self.log("disable_flag", flag_to_disable)

        def freeze(self):
            return self.log("freeze")

        def unfreeze(self):
            return self.log("unfreeze")

        def log(self, name, *args):
            self.calls.append((name, args))
            if isinstance(self.answer, BaseException):
                raise self.answer
            return self.answer

    fm = Logged(bits)
    fm.calls, fm.answer = [], answer
    return fm


# (method, native call through the table, arguments the override gets, a good answer, a wrong one
# with the error it gives, and a starting frozen state the native body would change or refuse)
NATIVE_FLAG_CALLS = [
    ("enable_flags", lambda p, fm: p.enable_flags(fm, 8), (8,), True, ("yes", "^Expected bool, got str$"), True),
    ("disable_flag", lambda p, fm: p.disable_flag(fm, 4), (4,), False, (1, "^Expected bool, got int$"), True),
    ("freeze", lambda p, fm: p.freeze(fm), (), None, (1, "^Expected None, got int$"), False),
    ("unfreeze", lambda p, fm: p.unfreeze(fm), (), None, (False, "^Expected None, got bool$"), True),
]


@pytest.mark.parametrize("name, call, args, good, wrong, frozen", NATIVE_FLAG_CALLS)
def test_native_flag_calls_run_python_overrides(qc, name, call, args, good, wrong, frozen):
    import _quotecore_probe as probe

    fm = logged(qc, 6, good)
    if not frozen:
        qc.FilterMode.unfreeze(fm)
    assert call(probe, fm) is good and fm.calls == [(name, args)]
    assert (fm.value, fm.frozen) == (6, frozen)  # the override stood in for the native body
    fm.answer, text = wrong
    with pytest.raises(TypeError, match=text):
        call(probe, fm)
    fm.answer = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        call(probe, fm)
    assert len(fm.calls) == 3 and (fm.value, fm.frozen) == (6, frozen)


def test_native_flag_calls_without_override_change_the_instance(qc):
    import _quotecore_probe as probe

    fm = qc.FilterMode(6)
    with pytest.raises(ValueError, match="^Cannot modify a frozen FilterMode instance"):
        probe.enable_flags(fm, 8)
    assert probe.unfreeze(fm) is None and not fm.frozen
    assert probe.enable_flags(fm, 8) is False and fm.value == 14
    assert probe.disable_flag(fm, 4) is False and fm.value == 10
    assert probe.freeze(fm) is None and fm.frozen
    with pytest.raises(ValueError, match="^Cannot modify a frozen FilterMode instance"):
        probe.disable_flag(fm, 2)
    assert fm.value == 10
