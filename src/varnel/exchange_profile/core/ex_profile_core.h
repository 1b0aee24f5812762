// Everything of the native exchange-profile core: the session core below it (records, calendar
// arithmetic, session math), the active-profile conversions, the switch and the listener list.
#ifndef VARNEL_EXCHANGE_PROFILE_CORE_H
#define VARNEL_EXCHANGE_PROFILE_CORE_H

#include "exchange_profile/core/activation.h"
#include "exchange_profile/core/active_profile.h"
#include "session_core/calendar.h"
#include "session_core/session_math.h"
#include "session_core/session_records.h"

#endif
