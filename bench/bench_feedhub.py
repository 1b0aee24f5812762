"""The market-data service's feeding path, from one run:

- no monitor: MDS.on_market_data(record) against a plain-Python function doing the same bookkeeping
  (table[rec.ticker] = rec.price plus a counter, kept in a closure); target: at most 0.5x its time;
- one monitor whose __call__ does nothing: the service's cost beyond calling the monitor directly
  from Python (service with the monitor minus the direct calls) against the direct calls;
  target: at most 1.5x.

Records are transactions over a few tickers, made before timing; each loop feeds all of them.
"""
from benchutil import best_of
from varnel.base.c_quotecore import c_transaction
from varnel.engine import c_feedhub

N = 200_000
TS = 1704159000.25
TICKERS = [f"60000{i}.SH" for i in range(8)]


def plain_bookkeeping():
    """The bookkeeping the service does per record, as a plain-Python function and its table."""
    table = {}
    count = 0

    def on_market_data(rec):
        nonlocal count
        table[rec.ticker] = rec.price
        count += 1

    return on_market_data, table


class Idle(c_feedhub.MarketDataMonitor):
    def __call__(self, market_data):
        pass

    def clear(self):
        pass

    @property
    def value(self):
        return {}


def main():
    records = [c_transaction.TransactionData(ticker=TICKERS[i % len(TICKERS)], timestamp=TS + i, price=10.0 + i * 1e-3,
                                             volume=100.0, side=10, transaction_id=i, multiplier=1.0)
               for i in range(N)]
    mds = c_feedhub.MDS
    mds.clear()

    def run(feed):
        def loop():
            for rec in records:
                feed(rec)
        return loop

    def side_by_side(a, b, rounds=7):
        # Alternate the two so that a change in the machine's load hits both alike.
        ta = tb = float("inf")
        for _ in range(rounds):
            ta, tb = min(ta, best_of(a, 1)), min(tb, best_of(b, 1))
        return ta, tb

    plain, table = plain_bookkeeping()
    t_service, t_plain = side_by_side(run(mds.on_market_data), run(plain))
    assert mds.market_price == table, "the service and the baseline disagree"

    monitor = Idle("idle")
    mds.add_monitor(monitor)
    t_with_monitor, t_direct = side_by_side(run(mds.on_market_data), run(monitor))
    mds.clear()

    ns = lambda t: t / N * 1e9
    ratio = t_service / t_plain
    print(f"no monitor:  service {ns(t_service):6.0f} ns vs plain Python {ns(t_plain):6.0f} ns per record -> "
          f"ratio {ratio:.2f} (lower is better; target <= 0.5: {'met' if ratio <= 0.5 else 'MISSED'})")
    extra = t_with_monitor - t_direct
    ratio = extra / t_direct
    print(f"one monitor: service {ns(t_with_monitor):6.0f} ns, direct call {ns(t_direct):6.0f} ns per record; "
          f"service's own cost {ns(extra):6.0f} ns -> ratio {ratio:.2f} of the direct call "
          f"(lower is better; target <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")


if __name__ == "__main__":
    main()
