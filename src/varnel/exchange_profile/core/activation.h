// The switch of the active profile and the list of activation listeners.
#ifndef VARNEL_EXCHANGE_PROFILE_ACTIVATION_H
#define VARNEL_EXCHANGE_PROFILE_ACTIVATION_H

#include "session_core/session_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes `profile` the active profile (NULL is ignored). A real switch calls the old profile's
// on_deactivate, frees the calendar cache, calls every listener with (old, new, user_data) in
// registration order, calls the new profile's on_activate and only then sets EX_PROFILE.
// A request made while a switch is running (from a callback) is performed right after the
// running switch completes; see activation.cpp.
void c_ex_profile_activate(exchange_profile_t* profile);

// For a child process forked while another thread of the parent was switching: that thread does
// not exist in the child, so its switch never ends there. Forgets the running switch (the listener
// walk included) and returns the profile it was switching to, NULL when none was running; *deferred
// (when given) receives the request recorded behind it, or NULL. EX_PROFILE is left as it is (the
// old profile), so activating the returned profile runs that switch again from its start.
exchange_profile_t* c_ex_profile_activation_forget(exchange_profile_t** deferred);

// Appends a listener node (id = the node's address) to EX_PROFILE_ACTIVATION_LISTENERS.
// Returns the node, or NULL when memory runs out (nothing registered then).
profile_listener_t* c_ex_profile_listener_add(ex_profile_listener_fn_t callback, void* user_data);

// Removes the listener with this id: 0, or -1 when no listed node has it.
int c_ex_profile_listener_remove(uintptr_t id);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
