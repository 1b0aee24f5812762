import os
import sys

# The test-only probe modules are built into this folder.
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


# ---- Session values (c_sessiongrid) ---------------------------------------------------------------
import gc

import pytest


@pytest.fixture(scope="session")
def sg():
    """The exchange-profile module."""
    from varnel.exchange_profile import c_sessiongrid

    return c_sessiongrid


@pytest.fixture
def active_offset(sg):
    """Zone offset (seconds) of the active profile: local midnight of 1970-01-01 is -offset."""
    return -sg.SessionDate(1970, 1, 1).timestamp()


def churn():
    """Collects garbage and reuses freed memory, so a view that reads a freed record shows it."""
    gc.collect()
    return [bytearray(range(48)) for _ in range(2000)]


@pytest.fixture
def cn_active(sg):
    """The CN profile (09:30-15:00, break 11:30-13:00, auctions, UTC+8) active for one test."""
    profile = getattr(sg, "PROFILE_CN", None)
    if profile is None:
        pytest.skip("the CN profile object is not built yet")
    profile.activate()
    try:
        yield profile
    finally:
        sg.PROFILE_DEFAULT.activate()
