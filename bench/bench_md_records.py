"""Market-data records against an equivalent dataclass(slots=True), from one run:

- wire round trip: TransactionData.to_bytes + MarketData.from_bytes against pickle.dumps + pickle.loads
  (target: at least 3 times as fast, ratio >= 3);
- creation: TransactionData(...) against the dataclass's constructor called the same way, by keyword
  (target: no slower, ratio >= 1); the dataclass called positionally is printed beside it;
- memory: bytes per object, record and Python object together, against the dataclass with its field
  values (target: at most 1.5 times the bytes, ratio >= 1/1.5). Measured as the growth of the
  process's resident memory over many live objects, so native blocks count as much as Python objects.
"""
import dataclasses
import gc
import pickle

from benchutil import best_of, compare, header, summary
from varnel.base.c_quotecore import c_quotecore, c_transaction

N = 200_000
TS = 1704159000.25


@dataclasses.dataclass(slots=True)
class Transaction:
    ticker: str
    timestamp: float
    price: float
    volume: float
    notional: float
    side: int
    transaction_id: int
    multiplier: float


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def bytes_per_object(make):
    gc.collect()
    before = rss_bytes()
    keep = [make(i) for i in range(N)]
    after = rss_bytes()
    del keep
    gc.collect()
    return (after - before) / N


def main():
    TransactionData = c_transaction.TransactionData
    from_bytes = c_quotecore.MarketData.from_bytes

    def make_record(i):
        return TransactionData(ticker="600000.SH", timestamp=TS + i, price=10.0 + i * 1e-4, volume=100.0 + i,
                               notional=1000.0 + i, side=10, transaction_id=i, multiplier=1.0)

    def make_plain(i):
        return Transaction("600000.SH", TS + i, 10.0 + i * 1e-4, 100.0 + i, 1000.0 + i, 10, i, 1.0)

    record, plain = make_record(1), make_plain(1)
    dumps, loads = pickle.dumps, pickle.loads

    def wire():
        for _ in range(N):
            from_bytes(record.to_bytes())

    def pickled():
        for _ in range(N):
            loads(dumps(plain))

    def create_record():
        for i in range(N):
            TransactionData(ticker="600000.SH", timestamp=TS, price=10.0, volume=100.0, notional=1000.0, side=10,
                            transaction_id=i, multiplier=1.0)

    def create_plain():
        for i in range(N):
            Transaction(ticker="600000.SH", timestamp=TS, price=10.0, volume=100.0, notional=1000.0, side=10,
                        transaction_id=i, multiplier=1.0)

    def create_plain_positional():
        for i in range(N):
            Transaction("600000.SH", TS, 10.0, 100.0, 1000.0, 10, i, 1.0)

    header(f"Market-data records against a dataclass(slots=True), {N} objects per loop")
    per = 1e9 / N
    compare("wire round trip / pickle", best_of(wire) * per, best_of(pickled) * per, target=3)
    t_create = best_of(create_record) * per
    compare("creation / dataclass by keyword", t_create, best_of(create_plain) * per, target=1)
    compare("creation / dataclass positionally", t_create, best_of(create_plain_positional) * per)
    compare("memory per object / dataclass", bytes_per_object(make_record), bytes_per_object(make_plain),
            unit="B", target=1 / 1.5)
    summary()

if __name__ == "__main__":
    main()
