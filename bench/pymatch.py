"""The simulated exchange's matching rules in plain Python: the baseline of bench_fillforge.py.

It keeps the same state as the native matcher (clock, last price, transaction count, working orders
newest first, xorshift64* generator) and applies the same rules by record type, gates, slippage,
limit cap and fill bookkeeping, reading the same record objects through their Python attributes.
Orders are plain Python objects here, so the baseline pays no native call for its own state.
"""
import math

MASK64 = (1 << 64) - 1
SIGN = (-1, 0, 1, 0)
MATCHABLE = {4, 5, 6, 8}
PRICE_FIELD = {20: "price", 30: "price", 31: "last_price", 32: "last_price", 40: "close_price"}


class PyOrder:
    __slots__ = ("order_id", "timestamp", "side", "sign", "volume", "limit_price", "multiplier",
                 "order_state", "filled_volume", "filled_notional", "fee", "placed_ts", "finished_ts",
                 "count_at_placement", "trades")

    def __init__(self, order_id, timestamp, side, volume, limit_price=math.nan, multiplier=1.0):
        self.order_id = order_id
        self.timestamp = timestamp
        self.side = side
        self.sign = SIGN[side & 3]
        self.volume = volume
        self.limit_price = limit_price
        self.multiplier = multiplier
        self.order_state = 3
        self.filled_volume = self.filled_notional = self.fee = 0.0
        self.placed_ts = self.finished_ts = 0.0
        self.count_at_placement = 0
        self.trades = {}


class PyMatcher:
    def __init__(self, seed=1, fee_rate=0.0, lag_ts=0.0, lag_n_transaction=0, hit_prob=1.0,
                 slippery_rate=0.0001, incremental_order_volume=False):
        self.timestamp = 0.0
        self.last_price = math.nan
        self.last_transaction_count = 0
        self.rng_state = seed or 0x2545F4914F6CDD1D
        self.fee_rate = fee_rate
        self.lag_ts = lag_ts
        self.lag_n_transaction = lag_n_transaction
        self.hit_prob = hit_prob
        self.slippery_rate = slippery_rate
        self.incremental_order_volume = incremental_order_volume
        self.working = []  # newest first

    def next_random(self):
        x = self.rng_state
        x ^= (x << 13) & MASK64
        x ^= x >> 7
        x ^= (x << 17) & MASK64
        self.rng_state = x
        return (x * 0x2545F4914F6CDD1D) & MASK64

    def launch(self, order):
        if any(o.order_id == order.order_id for o in self.working):
            raise ValueError("duplicate order id")
        order.order_state = 5
        order.placed_ts = self.timestamp
        order.count_at_placement = self.last_transaction_count
        self.working.insert(0, order)

    def __call__(self, md):
        dtype = int(md.dtype)
        self.timestamp = ts = md.timestamp
        field = PRICE_FIELD.get(dtype)
        self.last_price = getattr(md, field) if field else 0.0
        if dtype == 20:
            self.last_transaction_count += 1
        for order in list(self.working):
            if order.order_state in MATCHABLE and order.timestamp <= ts:
                self.match(order, md, dtype)

    def match(self, o, md, dtype):
        s, lim = o.sign, o.limit_price
        market = math.isnan(lim)
        if dtype == 20:
            p = md.price
            if market:
                ok = s * SIGN[int(md.side) & 3] > 0
            else:
                ok = (s == 1 and lim > p) or (s == -1 and p > lim)
            if ok:
                self.fill(o, md.volume, p)
        elif dtype == 30:
            if not self.incremental_order_volume or not md.volume > 0:
                return
            p, ds = md.price, SIGN[int(md.side) & 3]
            if market:
                ok = (s == 1 and ds == -1) or (s == -1 and ds == 1)
            else:
                ok = (s == 1 and lim >= p) or (s == -1 and p >= lim)
            if ok:
                self.fill(o, md.volume, p)
        elif dtype == 31:
            if s == 1 and (market or lim >= md.ask_price) and md.ask_volume > 0:
                self.fill(o, md.ask_volume, md.ask_price)
            elif s == -1 and (market or md.bid_price >= lim) and md.bid_volume > 0:
                self.fill(o, md.bid_volume, md.bid_price)
        elif dtype == 32:
            self.walk_book(o, md.ask if s == 1 else md.bid, s, lim, market)
        elif dtype == 40:
            hi, lo = md.high_price, md.low_price
            if market:
                if s != 0:
                    self.fill(o, math.nan, md.notional / md.volume if md.volume > 0 else math.nan)
            elif s == 1:
                if lim > hi:
                    self.fill(o, math.nan, hi)
                elif lim > lo:
                    self.fill(o, math.nan, lim)
            elif s == -1:
                if lim < lo:
                    self.fill(o, math.nan, lo)
                elif lim < hi:
                    self.fill(o, math.nan, lim)

    def walk_book(self, o, levels, s, lim, market):
        levels = levels or ()
        within = (lambda p: lim >= p) if s == 1 else (lambda p: p >= lim)
        if not market and (s == 0 or not levels or not within(levels[0][0])):
            return
        remaining = o.volume - o.filled_volume
        taken = value = 0.0
        for price, volume, _ in levels:
            if not market and not within(price):
                break
            if taken >= remaining:
                break
            if not volume > 0:
                continue
            take = min(remaining - taken, volume)
            taken += take
            value += take * price
        if taken > 0:
            self.fill(o, taken, value / taken)

    def fill(self, o, volume, price):
        if self.lag_ts > 0 and self.lag_ts > self.timestamp - o.timestamp:
            return
        if self.lag_n_transaction > 0 and (
                self.last_transaction_count < o.count_at_placement
                or self.last_transaction_count - o.count_at_placement < self.lag_n_transaction):
            return
        if not self.hit_prob >= 1:
            u = (self.next_random() >> 11) * 2.0 ** -53
            if not self.hit_prob > u:
                return
        remaining = o.volume - o.filled_volume
        volume = remaining if math.isnan(volume) else min(remaining, volume)
        lim, s = o.limit_price, o.sign
        if math.isnan(price):
            price = lim
        else:
            price = price + price * self.slippery_rate * s
        if not math.isnan(lim):
            if (s == 1 and price > lim) or (s == -1 and price < lim):
                price = lim
        if not volume > 0 or not math.isfinite(price):
            return
        o1, o2 = self.next_random(), self.next_random()
        trade_id = (o1, o2)
        notional = volume * price * o.multiplier
        fee = notional * self.fee_rate
        o.trades[trade_id] = (self.timestamp, price, volume, notional, fee)
        complete = volume >= remaining
        o.filled_volume = o.volume if complete else o.filled_volume + volume
        o.filled_notional += abs(notional)
        o.fee += fee
        if complete:
            o.order_state = 7
            o.finished_ts = self.timestamp
            self.working.remove(o)
        else:
            o.order_state = 6
