// Matching: feeding one market-data record, the rules of each record type, the tick book walk,
// the generator and trade ids, and the fill with its gates, slippage, limit cap and report.
#include <cmath>
#include <cstring>

#include "backtest/matching_core/core_internal.h"
#include "base/c_quotecore/record_rules/bar_rules.h"
#include "c_tidewell.h"
#include "exchange_profile/core/active_profile.h"

using namespace matching_detail;

namespace {

// Buy limits are bounded above, sell limits below.
inline bool within_limit(int sign, double limit, double price) { return sign > 0 ? limit >= price : price >= limit; }

// Price and volume of the fill a record offers one order; volume NaN means the whole remaining
// volume. False when the record offers this order nothing. `unpriced` marks an offer whose price
// the record cannot give (a bar with volume but no notional): it is made with a NaN price, which
// the fill refuses after its hit gate, so the generator moves as for any other refused price.
struct offer {
  double volume;
  double price;
  bool unpriced = false;
};

bool transaction_offer(const md_transaction_data* t, const matching_core_order_node*, int s, double limit, offer* out) {
  const double p = t->price;
  bool hit;
  if (std::isnan(limit))
    hit = s * md_side_sign(t->side) > 0;
  else
    hit = (s > 0 && limit > p) || (s < 0 && p > limit);
  *out = {t->volume, p};
  return hit;
}

bool order_data_offer(const md_order_data* o, const matching_core_order_node*, int s, double limit, offer* out) {
  const double p = o->price;
  bool hit;
  if (std::isnan(limit))
    hit = s != 0 && md_side_sign(o->side) == -s;
  else
    hit = s != 0 && within_limit(s, limit, p);
  *out = {o->volume, p};
  return hit && o->volume > 0;
}

bool light_tick_offer(const md_tick_data_lite* t, const matching_core_order_node*, int s, double limit, offer* out) {
  const bool market = std::isnan(limit);
  if (s > 0) {
    *out = {t->ask_volume, t->ask_price};
    return (market || limit >= t->ask_price) && t->ask_volume > 0;
  }
  if (s < 0) {
    *out = {t->bid_volume, t->bid_price};
    return (market || t->bid_price >= limit) && t->bid_volume > 0;
  }
  return false;
}

bool bar_offer(const md_bar_data* b, const matching_core_order_node*, int s, double limit, offer* out) {
  *out = {NAN, NAN};
  if (std::isnan(limit)) {
    // A bar without volume has no average price, and neither has one built without its notional
    // (notional 0 beside a positive volume): both offer a NaN price, which the fill refuses
    // after its hit gate. Any other notional is the bar's own convention and prices the fill.
    out->unpriced = b->volume > 0 && b->notional == 0;
    if (!out->unpriced) out->price = md_bar_vwap(b->notional, b->volume);
    return s != 0;
  }
  if (s > 0) {
    if (limit > b->high_price)
      out->price = b->high_price;
    else if (limit > b->low_price)
      out->price = limit;
    else
      return false;
    return true;
  }
  if (s < 0) {
    if (limit < b->low_price)
      out->price = b->low_price;
    else if (limit < b->high_price)
      out->price = limit;
    else
      return false;
    return true;
  }
  return false;
}

// The levels of one side of a tick an order can take, best first, as one volume-weighted fill.
bool book_offer(const md_tick_data* t, const matching_core_order_node* n, int s, double limit, offer* out) {
  const md_order_book* book = s > 0 ? t->ask_book : t->bid_book;
  const uint64_t levels = book ? (book->size < book->capacity ? book->size : book->capacity) : 0;
  const bool market = std::isnan(limit);
  if (!market && (s == 0 || levels == 0 || !within_limit(s, limit, book->levels[0].price))) return false;
  const double remaining = n->remaining;
  double taken = 0.0;
  double value = 0.0;
  for (uint64_t i = 0; i < levels; ++i) {
    const md_book_entry& level = book->levels[i];
    if (!market && !within_limit(s, limit, level.price)) break;
    if (taken >= remaining) break;
    if (!(level.volume > 0)) continue;
    const double want = remaining - taken;
    const double take = want < level.volume ? want : level.volume;
    taken += take;
    value += take * level.price;
  }
  if (!(taken > 0)) return false;
  *out = {taken, value / taken};
  return true;
}

// The time a daily bar stands for, given its timestamp (the market date as YYYYMMDD): the close of
// that day's session, its local midnight plus the active profile's session end as a time of day
// (the last microsecond of the day for a session that runs to midnight). A number that is no
// valid date is read as Unix seconds, like any other timestamp.
double daily_bar_time(double timestamp) {
  constexpr double kFirstDate = 10101.0;  // 0001-01-01: anything below is no date
  if (!(timestamp >= kFirstDate)) return timestamp;
  // Below 10^8: the year has at most four digits.
  const md_daily_bar_date parts = md_daily_bar_date_of(static_cast<uint64_t>(timestamp));
  const session_date_t date{static_cast<uint16_t>(parts.year), static_cast<uint8_t>(parts.month),
                            static_cast<uint8_t>(parts.day), 0};
  const double midnight = c_ex_profile_session_date_to_unix(&date);
  if (std::isnan(midnight)) return timestamp;
  const exchange_profile_t* profile = EX_PROFILE;
  if (!profile) return midnight + (SECONDS_PER_DAY - 1e-6);
  const session_time_t& end = profile->session_end;
  return midnight + (end.hour * 3600.0 + end.minute * 60.0 + end.second + end.nanosecond * 1e-9);
}

// Tests every matchable working order against one record, from the newest. Each node stays
// readable until the outermost operation returns, so stepping on from a node that left the list
// during its own fill (or was swept by a watcher) is safe; removed nodes are skipped. The record
// type is resolved once per record, not once per order, and each order's fields are read from the
// node's copies, taken again first when any instruction has been written since (a fill, a
// watcher or Python changing a record during this very walk included). `ts` is the record's time,
// which for a daily bar is not its timestamp.
template <class Rec, bool (*Offer)(const Rec*, const matching_core_order_node*, int, double, offer*)>
void match_all(matching_core* c, const md_variant* header, double ts) {
  const Rec* rec = reinterpret_cast<const Rec*>(header);
  const uint64_t* changes = md_instruction_changes;
  // Only a fill calls out, so only a fill can release the core under the walk.
  for (matching_core_order_node* n = c->working; n; n = n->next) {
    if (n->removed) continue;
    if (n->copied_at != *changes) [[unlikely]]
      copy_fields(n);
    if (!n->matchable || !(n->timestamp <= ts)) continue;
    offer o;
    if (!Offer(rec, n, n->sign, n->limit_price, &o)) continue;
    if (o.unpriced) ++c->unpriced_bar_holds;
    c_matching_core_fill(c, n, o.volume, o.price);
    if (closing(c)) break;
  }
}

bool lags_passed(const matching_core* c, const matching_core_order_node* n) {
  const md_trade_instruction* r = n->record;
  if (c->lag_ts > 0 && c->lag_ts > c->timestamp - r->header.timestamp) return false;
  if (c->lag_n_transaction > 0) {
    // A counter set back below the placement count has not passed any transactions.
    const uint64_t now = c->last_transaction_count;
    const uint64_t placed = n->transaction_count_at_placement;
    if (now < placed || now - placed < c->lag_n_transaction) return false;
  }
  return true;
}

void write_report(matching_core* c, const md_trade_instruction* r, double volume, double price) {
  md_trade_report& rep = c->report;
  std::memset(&rep, 0, sizeof rep);
  rep.header.dtype = DTYPE_REPORT;
  rep.header.ticker = r->header.ticker;
  rep.header.timestamp = c->timestamp;
  if (c_ex_profile_session_datetime_from_unix(c->timestamp, &rep.header.session) != 0)
    std::memset(&rep.header.session, 0, sizeof rep.header.session);
  rep.header.session.date.session_type = 1;
  rep.price = price;
  rep.volume = volume;
  rep.side = r->side;
  rep.multiplier = r->multiplier;
  rep.notional = md_report_notional(price, volume, r->multiplier);
  rep.fee = rep.notional * c->fee_rate;
  rep.order_id = r->order_id;
  c_matching_core_trade_id(c, &rep.trade_id);
}

}  // namespace

extern "C" {

uint64_t c_matching_core_next_random(matching_core* c) {
  if (!c) return 0;
  uint64_t x = c->rng_state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  c->rng_state = x;
  return x * MATCHING_CORE_RNG_DEFAULT;
}

double c_matching_core_uniform(matching_core* c) {
  return static_cast<double>(c_matching_core_next_random(c) >> 11) * 0x1.0p-53;
}

void c_matching_core_trade_id(matching_core* c, long_md_id* out) {
  if (!out) return;
  const uint64_t o1 = c_matching_core_next_random(c);
  const uint64_t o2 = c_matching_core_next_random(c);
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(o1 >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(o2 >> (8 * i));
  }
  md_id_store_uuid4(out, bytes);
}

void c_matching_core_redraw_trade_id(matching_core* c, md_trade_report* report) {
  if (!c || !report) return;
  c_matching_core_trade_id(c, &report->trade_id);
  if (c->reporting == report) c->report.trade_id = report->trade_id;
}

int c_matching_core_on_market_data(matching_core* c, const md_variant* rec) {
  if (!c || !rec || closing(c)) return MATCHING_CORE_ERR_ARGS;
  operation op(c);
  if (!c->allocator) adopt_allocator(c, rec);
  double ts = rec->timestamp;
  c->timestamp = ts;
  c->last_price = c_md_get_price(rec);
  switch (rec->dtype) {
    case DTYPE_TRANSACTION:
      ++c->last_transaction_count;
      match_all<md_transaction_data, transaction_offer>(c, rec, ts);
      break;
    case DTYPE_ORDER:
      if (c->incremental_order_volume) match_all<md_order_data, order_data_offer>(c, rec, ts);
      break;
    case DTYPE_TICK_LITE:
      match_all<md_tick_data_lite, light_tick_offer>(c, rec, ts);
      break;
    case DTYPE_TICK:
      match_all<md_tick_data, book_offer>(c, rec, ts);
      break;
    case DTYPE_BAR:
      // A daily bar's timestamp is its date: the clock, the lag and matchability take the time
      // of that day's close, so that orders of that day meet the bar. (md_bar_is_daily's rule,
      // written out so that intraday bars pay one comparison and no call.)
      if (ts < MD_DAILY_BAR_TIMESTAMP_LIMIT) [[unlikely]]
        c->timestamp = ts = daily_bar_time(ts);
      match_all<md_bar_data, bar_offer>(c, rec, ts);
      break;
    default:
      break;  // other types only move the clock and the last price
  }
  return MATCHING_CORE_OK;
}

void c_matching_core_match_book(matching_core* c, const md_tick_data* tick) {
  if (!c || !tick || closing(c)) return;
  operation op(c);
  match_all<md_tick_data, book_offer>(c, &tick->header, tick->header.timestamp);
}

void c_matching_core_fill(matching_core* c, matching_core_order_node* node, double volume, double price) {
  if (!c || !node || !node->record || node->removed || closing(c)) return;
  operation op(c);
  md_trade_instruction* r = node->record;
  if (!lags_passed(c, node)) return;
  if (!(c->hit_prob >= 1.0)) {
    const double u = c_matching_core_uniform(c);
    if (!(c->hit_prob > u)) return;
  }

  const double remaining = r->volume - r->filled_volume;
  const bool whole = std::isnan(volume) || !(volume < remaining);
  const double fill_volume = whole ? remaining : volume;

  const int s = md_side_sign(r->side);
  const double limit = r->limit_price;
  if (std::isnan(price)) {
    price = limit;
  } else if (s > 0) {
    price = price + price * c->slippery_rate;
  } else if (s < 0) {
    price = price - price * c->slippery_rate;
  }
  if (!std::isnan(limit)) {
    if (s > 0 && price > limit) price = limit;
    if (s < 0 && price < limit) price = limit;
  }
  // A non-finite price would poison the order's notional and fee for good. A price of 0 is no
  // trade's: it is what records without a price carry (an exchange's cancellation records, an
  // internal record's last price, a tick before the first trade).
  if (!(fill_volume > 0) || !std::isfinite(price) || price == 0.0) return;

  write_report(c, r, fill_volume, price);
  md_instruction_add_fill(r, &c->report);
  if (whole) {
    // filled + (volume - filled) need not come back to volume in floating point.
    r->filled_volume = r->volume;
    md_instruction_touched();
  }
  const bool finished = r->filled_volume == r->volume;
  if (finished)
    md_instruction_set_state(r, STATE_FILLED, c->timestamp);
  else if (r->filled_volume > 0)
    md_instruction_set_state(r, STATE_PARTFILLED, c->timestamp);
  // Decided here, once, from the state this fill wrote: a completed order leaves the list before
  // anything calls out, so the watchers (and all they run) see the list as the fill left it. The
  // node stays readable for them; a state a call-out writes later is a change from outside.
  if (finished) retire_node(c, node);

  // A fill started by a watcher rewrites the core's report; this fill's watchers and publishing
  // see this fill's own copy, which a watcher may give another trade id (and `report` with it, for
  // as long as it holds this fill).
  md_trade_report report = c->report;
  c->reporting = &report;
  c_matching_core_notify(c, MATCHING_CORE_EVENT_FILL, node, &report);
  if (c->binding && !closing(c)) {
    if (g_host.publish_report) g_host.publish_report(c, &report);
    if (node->order && !closing(c) && g_host.publish_order) g_host.publish_order(c, node->order);
  }
  if (c->reporting == &report) c->reporting = nullptr;
}

}  // extern "C"
