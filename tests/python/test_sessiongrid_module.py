"""c_sessiongrid as a module: set-up, enumerations, module functions and named entries."""
import datetime
import importlib
import importlib.util
import math
import os
import subprocess
import sys
import textwrap

import pytest

from subinterpreters import run_in_subinterpreter
from varnel.exchange_profile import c_sessiongrid as sg


def run_python(code, **env):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env={**os.environ, **env},
    )


def test_enumerations():
    assert int(sg.SessionPhase.CONTINUOUS) == 208
    assert sg.SessionType(4) is sg.SessionType.HALF_DAY
    with pytest.raises(ValueError):
        sg.AuctionPhase(0)
    phases = list(sg.SessionPhase)
    assert phases[0] is sg.SessionPhase.UNKNOWN and phases[-1] is sg.SessionPhase.CLOSED
    assert [m.name for m in sg.SessionType] == ["NON_TRADING", "NORMINAL", "SUSPENDED", "HALF_DAY", "CIRCUIT_BREAK"]
    assert [int(m) for m in sg.AuctionPhase] == [1, 2, 3, 4, 5]
    assert sg.SessionType.__module__ == "varnel.exchange_profile.c_sessiongrid"


@pytest.mark.parametrize("phase, session_type, expected_phase, expected_type", [
    (208, 4, "CONTINUOUS", "HALF_DAY"),
    (0, 16, "UNKNOWN", "CIRCUIT_BREAK"),
    (7, 3, "7 is not a valid SessionPhase", "3 is not a valid SessionType"),
    (255, -1, "255 is not a valid SessionPhase", "65535 is not a valid SessionType"),
])
def test_code_fields_give_the_module_members(phase, session_type, expected_phase, expected_type):
    import _sessiongrid_fixtures as fx

    x = fx.datetime_with_codes(phase, session_type)
    for read, enum, expected in ((lambda: x.time.session_phase, sg.SessionPhase, expected_phase),
                                 (lambda: x.date.session_type, sg.SessionType, expected_type)):
        if expected in enum.__members__:
            assert read() is enum[expected]
        else:
            with pytest.raises(ValueError, match=f"^{expected}$"):
                read()


def test_named_entries_and_their_signatures():
    exports = sg.__native_exports__
    assert list(exports) == [
        "PROFILE", "PROFILE_CN", "PROFILE_DEFAULT",
        "unix_to_datetime", "local_utc_offset_seconds", "c_ex_profile_unix_to_datetime",
    ]
    assert "c_ex_profile_unix_to_datetime" in repr(exports)
    assert repr(exports["c_ex_profile_unix_to_datetime"]).startswith(
        '<capsule object "int (double, session_datetime_t *)"'
    )


@pytest.mark.parametrize("tz, offset", [("UTC", 0.0), ("Asia/Shanghai", 28800.0), ("America/Sao_Paulo", -10800.0)])
def test_local_utc_offset_follows_machine_zone(tz, offset):
    out = run_python(
        "from varnel.exchange_profile import c_sessiongrid as sg; print(sg.local_utc_offset_seconds())", TZ=tz
    )
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) == offset


def test_unix_to_datetime_with_default_profile_is_naive_local_time():
    out = run_python(
        """
        from varnel.exchange_profile import c_sessiongrid as sg
        d = sg.unix_to_datetime(0.0)
        print(d.isoformat(), d.tzinfo)
        print(sg.unix_to_datetime(1.0000015).microsecond)
        print(sg.unix_to_datetime(-3600).isoformat())
        """,
        TZ="Asia/Shanghai",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["1970-01-01T08:00:00 None", "1", "1970-01-01T07:00:00"]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, 1e20, -1e20])
def test_unix_to_datetime_out_of_range(bad):
    with pytest.raises(ValueError) as info:
        sg.unix_to_datetime(bad)
    text = str(info.value)
    assert text.startswith("unix_ts: ") and text.endswith(" out of range.")
    assert text == f"unix_ts: {bad!r} out of range."


def test_unix_to_datetime_rejects_non_numbers():
    with pytest.raises(TypeError):
        sg.unix_to_datetime("0")
    with pytest.raises(TypeError):
        sg.unix_to_datetime(None)


def test_unix_to_datetime_matches_fromtimestamp_at_machine_zone():
    out = run_python(
        """
        import datetime, random
        from varnel.exchange_profile import c_sessiongrid as sg
        rng = random.Random(3)
        bad = 0
        for _ in range(20000):
            u = rng.uniform(-5e10, 2.5e11)
            u = round(u, rng.choice([0, 3, 6]))
            if sg.unix_to_datetime(u) != datetime.datetime.fromtimestamp(u).replace(microsecond=sg.unix_to_datetime(u).microsecond):
                bad += 1
        print(bad)
        """,
        TZ="UTC",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


def test_module_is_set_up_once():
    assert importlib.import_module("varnel.exchange_profile.c_sessiongrid") is sg
    spec = importlib.util.find_spec("varnel.exchange_profile.c_sessiongrid")
    other = importlib.util.module_from_spec(spec)
    with pytest.raises(
        RuntimeError,
        match=r"^Module 'c_sessiongrid' has already been imported\. Re-initialisation is not supported\.$",
    ):
        spec.loader.exec_module(other)


def test_second_interpreter_is_refused():
    path = os.path.dirname(os.path.dirname(os.path.dirname(sg.__file__)))
    failure = run_in_subinterpreter(f"import sys; sys.path.insert(0, {path!r}); import varnel.exchange_profile.c_sessiongrid")
    assert failure is not None
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in failure


def test_unpromoted_profile_library_fails_the_import():
    out = run_python(
        """
        import traceback
        try:
            import varnel.exchange_profile.c_sessiongrid
        except ImportError as e:
            print(type(e).__name__, e)
            print("init varnel.exchange_profile.c_sessiongrid" in "".join(traceback.format_tb(e.__traceback__)))
        """,
        C_TIDEWELL_REFUSE_PROMOTION="1",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ImportError exchange_profile globals not promoted — build issue", "True"]


def test_missing_logger_fails_the_import(tmp_path):
    # A copy of the package whose __init__ defines no LOGGER.
    pkg = tmp_path / "varnel"
    pkg.mkdir()
    src = os.path.dirname(os.path.dirname(sg.__file__))
    (pkg / "__init__.py").write_text("")
    ep = pkg / "exchange_profile"
    ep.mkdir()
    (ep / "__init__.py").write_text("")
    os.symlink(sg.__file__, ep / os.path.basename(sg.__file__))
    for name in os.listdir(src):
        if name.startswith("libc_tidewell"):
            os.symlink(os.path.join(src, name), pkg / name)
    out = run_python(
        f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        try:
            import varnel.exchange_profile.c_sessiongrid
        except ImportError as e:
            print(e)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "cannot import name LOGGER"
