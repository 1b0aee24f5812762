// The binding layer: everything a module needs to talk to CPython and to the other modules.
//
// Error conventions, one per kind of function (every failure leaves a Python exception set):
// - Functions that make or find an object return it as a new reference: a TypedRef (Ref,
//   TypeRef) where the caller keeps it in C++, a raw PyObject* only where the interpreter takes
//   it (slot functions, method bodies). Failure: null or an empty reference.
// - Steps of module set-up and other actions that produce nothing (publish_*, bind_*, add_type,
//   set_method_table, check_classes, parse_args, parse_fastcall, module_exec, EnumMembers::cache,
//   log) return int: 0, or -1 on failure.
// - Conversions and checks of one argument (to_int, to_double, check_arg_type) return bool:
//   true, or false on failure; the converted value goes to an out-parameter.
// - Native tables and other static storage found by lookup (get_method_table) come back as a
//   plain pointer: null on failure.
// - Lookups that may find nothing without failing say so in their own comment (Overridable::call:
//   0 means "no override"; Overridable::ran: false means "run the native body"; parse_one: empty
//   without an exception for an optional parameter not given).
// - raise_* functions only set the exception; their caller returns its own failure value.
// Borrowed pointers are never kept across a call that may run Python code; what must outlive
// such a call is held in a Ref.
#pragma once
#include "args.h"
#include "classes.h"
#include "debug.h"
#include "dispatch.h"
#include "enums.h"
#include "errors.h"
#include "exports.h"
#include "interrupts.h"
#include "logging.h"
#include "methods.h"
#include "module.h"
#include "object_lock.h"
#include "ref.h"
#include "text_memo.h"
