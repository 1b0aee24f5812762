"""The preset modules re-export c_sessiongrid's default and bound profiles."""
import importlib
import os
import subprocess
import sys


def test_presets_are_the_very_objects(sg):
    from varnel.exchange_profile import c_venue_std, c_venue_switch

    assert c_venue_switch.PROFILE is sg.PROFILE
    assert c_venue_std.PROFILE_DEFAULT is sg.PROFILE_DEFAULT


def test_switch_preset_follows_the_active_profile(sg, restore_default_profile):
    from varnel.exchange_profile import c_venue_std, c_venue_switch

    sg.PROFILE_CN.activate()
    assert c_venue_switch.PROFILE.profile_id == sg.PROFILE_CN.profile_id
    assert c_venue_std.PROFILE_DEFAULT.profile_id != sg.PROFILE_CN.profile_id


def test_importing_again_returns_the_same_module():
    from varnel.exchange_profile import c_venue_std

    assert importlib.import_module("varnel.exchange_profile.c_venue_std") is c_venue_std
    assert importlib.reload(c_venue_std) is c_venue_std


def test_preset_import_sets_up_sessiongrid_first():
    code = ("import sys; from varnel.exchange_profile import c_venue_switch as s; "
            "m = sys.modules['varnel.exchange_profile.c_sessiongrid']; print(s.PROFILE is m.PROFILE)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
