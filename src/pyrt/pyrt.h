// The binding layer: everything a module needs to talk to CPython and to the other modules.
#pragma once
#include "args.h"
#include "classes.h"
#include "debug.h"
#include "dispatch.h"
#include "enums.h"
#include "exports.h"
#include "module.h"
#include "ref.h"
