// The session records now live in the session core. This name stays for the market-data record
// headers, which include it and test for it in their build, until they name the session core.
#pragma once
#include "session_core/session_records.h"
