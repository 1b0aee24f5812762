"""The exchange-profile API on the China-market profile.

Activates the CN profile, prints its trading calendar for February 2024, then classifies
2024-02-19 (CN time) with is_market_session and is_auction_session: every 15 minutes from the open
auction to the close, every hour outside, showing each timestamp's session date, time of day, phase
and, in trading hours, the break-adjusted elapsed seconds. The default profile is active again at
the end.
"""
import datetime

from varnel.exchange_profile import c_sessiongrid as sg

MONTH_START, MONTH_END = datetime.date(2024, 2, 1), datetime.date(2024, 2, 29)
DAY = datetime.date(2024, 2, 19)
STEP_SECONDS = 15 * 60


def clock(session_time):
    """A session time as a clock time, e.g. 11:30."""
    return session_time.isoformat()[:5]


def print_calendar(profile):
    calendar = profile.trade_calendar(MONTH_START, MONTH_END)
    print(f"Trading calendar of {profile.profile_id}, {MONTH_START:%B %Y}: {calendar}")
    week = None
    for day in calendar.to_list():
        iso_week = day.isocalendar()[1]
        if iso_week != week:
            print(f"\n  week {iso_week:2d}:", end="")
            week = iso_week
        print(f"  {day:%a %d}", end="")
    print()
    closed = [MONTH_START + datetime.timedelta(days=i) for i in range((MONTH_END - MONTH_START).days + 1)]
    closed = [d for d in closed if d.weekday() < 5 and not profile.is_trading_day(d)]
    print(f"  weekdays without trading: {', '.join(f'{d:%d %b}' for d in closed) or 'none'}")


def classify_day(profile):
    zone = datetime.timezone(datetime.timedelta(seconds=profile.tz_offset_seconds))
    midnight = datetime.datetime.combine(DAY, datetime.time(), zone).timestamp()
    print(f"\n{DAY} ({profile.profile_id} time, {zone}): every 15 minutes in trading hours, every hour outside.")
    print("  elapsed: trading seconds since the open, the break left out (negative in the open auction;")
    print("  it stands still through the break); shown in trading hours only.")
    print(f"  {'unix time':>12}  {'session date':<12} {'time':<8} {'phase':<14} {'elapsed':>8}  market auction")
    counts = {"market": 0, "auction": 0}
    for step in range(24 * 3600 // STEP_SECONDS):
        u = midnight + step * STEP_SECONDS
        stamp = sg.SessionDateTime.from_unix(u)
        market, auction = profile.is_market_session(u), profile.is_auction_session(u)
        counts["market"] += market
        counts["auction"] += auction
        t = stamp.time
        trading_hours = market or auction or t.session_phase == sg.SessionPhase.BREAK
        if not trading_hours and step % 4:
            continue  # outside trading, show the hours only
        elapsed = f"{t.elapsed_seconds:8.0f}" if trading_hours else f"{'-':>8}"
        print(f"  {u:12.0f}  {stamp.date.isoformat():<12} {t.isoformat():<8} {t.session_phase.name:<14} "
              f"{elapsed}  {'yes' if market else '-':<6} {'yes' if auction else '-'}")
    print(f"  {counts['market']} samples in continuous trading, {counts['auction']} in call auctions")
    start, end = (datetime.datetime.combine(DAY, datetime.time(h)) for h in (10, 14))
    print(f"  trading seconds from {start:%H:%M} to {end:%H:%M}: {profile.trading_time_between(start, end):.0f}")


def main():
    print(f"Active profile: {sg.PROFILE!r}")
    sg.PROFILE_CN.activate()
    try:
        profile = sg.PROFILE  # follows the active profile
        breaks = ", ".join(f"{clock(b.break_start)}-{clock(b.break_end)}" for b in profile.session_breaks)
        print(f"Active profile: {profile!r}, session {clock(profile.session_start)}-{clock(profile.session_end)}, "
              f"break {breaks}, zone {profile.time_zone}")
        print_calendar(profile)
        classify_day(profile)
        listed = profile.trade_calendar(MONTH_START, MONTH_END).to_list()
        print(f"\nNext trading day after {DAY}: {profile.trading_days_after(DAY, 1)}")
        print(f"trading_days_between({MONTH_START}, {MONTH_END}) = {profile.trading_days_between(MONTH_START, MONTH_END)}: "
              f"it counts the trading days after the start\n  up to and including the end ({len(listed)} trading "
              f"days listed above, {MONTH_START} {'among' if MONTH_START in listed else 'not among'} them)")
    finally:
        sg.PROFILE_CN.deactivate()
    print(f"Active profile: {sg.PROFILE!r}")


if __name__ == "__main__":
    main()
