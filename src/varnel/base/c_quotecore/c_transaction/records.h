// The transaction-record module's own layout of the payload bytes the market-data base leaves to
// it (transactions 92..183, order data 92..119, ticks 112..151 / 112..183).
#pragma once

#include "base/c_quotecore/core/md_id.h"
#include "base/c_quotecore/core/md_records.h"

namespace transaction {

struct transaction_record {
  md_variant header;
  double price;
  double volume;
  int32_t side;
  uint32_t padding;
  double multiplier;
  double notional;
  md_id transaction_id;
  md_id buyer_id;
  md_id seller_id;
};
static_assert(sizeof(transaction_record) == sizeof(md_transaction_data));
static_assert(offsetof(transaction_record, price) == offsetof(md_transaction_data, price));
static_assert(offsetof(transaction_record, side) == offsetof(md_transaction_data, side));
static_assert(offsetof(transaction_record, multiplier) == 96);
static_assert(offsetof(transaction_record, notional) == 104);
static_assert(offsetof(transaction_record, transaction_id) == 112);
static_assert(offsetof(transaction_record, buyer_id) == 136);
static_assert(offsetof(transaction_record, seller_id) == 160);

struct order_record {
  md_variant header;
  double price;
  double volume;
  int32_t side;
  int32_t order_type;
  md_id order_id;
};
static_assert(sizeof(order_record) == sizeof(md_order_data));
static_assert(offsetof(order_record, side) == offsetof(md_order_data, side));
static_assert(offsetof(order_record, order_type) == 92);
static_assert(offsetof(order_record, order_id) == 96);

// Day totals carried by both tick kinds right after the five quote fields.
struct tick_totals {
  double total_traded_volume;
  double total_traded_notional;
  uint64_t total_trade_count;
};
static_assert(sizeof(tick_totals) == 24);
static_assert(sizeof(tick_totals) <= sizeof(md_tick_data_lite::extra));
static_assert(sizeof(tick_totals) <= sizeof(md_tick_data::extra));

}  // namespace transaction
