// Private to c_tidewell: the description of the CN market profile.
#ifndef C_TIDEWELL_CN_PROFILE_H
#define C_TIDEWELL_CN_PROFILE_H

#include "tidewell_internal.h"

namespace tidewell {

// The exchange's trading days from 1990 to 2099 (calloc'd; NULL when memory runs out) and that
// span as ordinals: weekdays, less the shipped holidays. Outside the span, weekdays count as
// trading days and weekends do not.
struct cn_calendar_days {
  session_date_t* days;
  size_t n_days;
  uint32_t span_first;
  uint32_t span_last;
};
cn_calendar_days cn_trading_days();

extern const tidewell_break_desc_t kCnLunchBreak;
extern const tidewell_auction_desc_t kCnOpenAuction;
extern const tidewell_auction_desc_t kCnCloseAuction;

tidewell_profile_desc_t cn_desc(const tidewell_break_desc_t* lunch, const tidewell_auction_desc_t* open_auction,
                                const tidewell_auction_desc_t* close_auction, const cn_calendar_days& days);

}  // namespace tidewell

#endif
