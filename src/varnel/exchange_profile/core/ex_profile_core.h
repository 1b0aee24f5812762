// Everything of the native exchange-profile core: records, calendar arithmetic, session math,
// the active-profile conversions, the switch and the listener list.
#ifndef VARNEL_EXCHANGE_PROFILE_CORE_H
#define VARNEL_EXCHANGE_PROFILE_CORE_H

#include "exchange_profile/core/activation.h"
#include "exchange_profile/core/active_profile.h"
#include "exchange_profile/core/calendar.h"
#include "exchange_profile/core/session_math.h"
#include "exchange_profile/core/session_records.h"

#endif
