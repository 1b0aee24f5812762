"""Native modules read their own module object long after import: enumeration members by code, the
clock of set_order_state, SessionType for resolve_session_type. Fixtures that purge modules drop
every Python reference to them; the objects made before must keep working with the values of the
module they came from."""
import os
import subprocess
import sys
import textwrap

# Runs in a child: the purge would disturb the other tests' modules. After the purge, fresh module
# objects carrying decoy attributes take the memory a freed module object leaves behind, so a
# stale pointer answers "DECOY" (or crashes) instead of passing silently.
PURGE_AND_USE = textwrap.dedent("""
    import datetime, gc, sys, types
    from varnel.base.c_quotecore import c_orderkit as ok, c_transaction as tr
    from varnel.exchange_profile import c_sessiongrid as sg

    Side, State, SessionType = tr.TransactionSide, ok.OrderState, sg.SessionType
    profile = sg.PROFILE_CN
    r = tr.TransactionData(ticker="A", timestamp=1704159000.0, price=1.0, volume=2.0, side=10)
    o = ok.TradeInstruction(ticker="A", timestamp=1704159000.0, side=10, volume=2.0, order_id=1)
    day = datetime.date(2024, 1, 2)
    expected = (r.side, o.order_state, profile.resolve_session_type(day))

    import varnel.base.c_quotecore as package_qc, varnel.exchange_profile as package_ep
    for package, module in ((package_qc, tr), (package_qc, ok), (package_ep, sg)):
        del sys.modules[module.__name__]
        delattr(package, module.__name__.rpartition(".")[2])
    del module, tr, ok, sg
    gc.collect()

    def decoy(*args):
        return "DECOY"
    decoys = []
    for _ in range(2000):
        d = types.ModuleType("decoy")
        for name in ("TransactionSide", "OrderState", "SessionType", "time", "TradeInstruction"):
            setattr(d, name, decoy)
        decoys.append(d)

    problems = []
    for what, call, want in (("side", lambda: r.side, expected[0]),
                             ("order_state", lambda: o.order_state, expected[1]),
                             ("resolve_session_type", lambda: profile.resolve_session_type(day), expected[2]),
                             ("set_order_state", lambda: o.set_order_state(State.STATE_PLACED).placed_ts > 1.7e9,
                              True)):
        try:
            got = call()
        except Exception as e:
            got = e
        if got != want or type(got) is not type(want):
            problems.append((what, got))
    assert not problems, problems
    print("ok")
""")


def test_objects_keep_working_after_their_modules_are_purged():
    out = subprocess.run([sys.executable, "-c", PURGE_AND_USE], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-3000:]
