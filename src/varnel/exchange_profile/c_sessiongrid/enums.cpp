// The module's enumerations SessionType, SessionPhase and AuctionPhase, made at set-up from the C
// lists that define their codes, and their members looked up by code.
#include "internal.h"

namespace sessiongrid {

namespace {

// An entry of pyrt::int_enum's code table; these enumerations have no aliases.
struct Member {
  const char* member;
  const char* alias;
  long code;
};

#define VARNEL_ENUM_MEMBER(name, code) {#name, nullptr, code},
constexpr Member kSessionTypeMembers[] = {SESSION_TYPE_CODES(VARNEL_ENUM_MEMBER)};
constexpr Member kSessionPhaseMembers[] = {SESSION_PHASE_CODES(VARNEL_ENUM_MEMBER)};
constexpr Member kAuctionPhaseMembers[] = {AUCTION_PHASE_CODES(VARNEL_ENUM_MEMBER)};
#undef VARNEL_ENUM_MEMBER

template <size_t N>
constexpr bool codes_fit(const Member (&members)[N]) {
  for (const Member& m : members)
    if (m.code < 0 || m.code >= EnumTable::kCodes) return false;
  return true;
}
static_assert(codes_fit(kSessionTypeMembers) && codes_fit(kSessionPhaseMembers) && codes_fit(kAuctionPhaseMembers),
              "every code has a slot in its enumeration's member table");

// The IntEnum placed in the module, its members noted in `table` by code.
template <size_t N>
int define_enum(PyObject* m, EnumTable& table, const Member (&members)[N]) {
  pyrt::Ref cls = pyrt::int_enum(table.name, kModule, [&members](size_t i) { return i < N ? &members[i] : nullptr; });
  if (!cls) return -1;
  PyObject* by_code[EnumTable::kCodes] = {};
  for (const Member& member : members) {
    PyObject* value = PyObject_GetAttrString(cls.get(), member.member);
    if (!value) {
      for (PyObject* v : by_code) Py_XDECREF(v);
      return -1;
    }
    Py_XSETREF(by_code[member.code], value);
  }
  if (PyModule_AddObjectRef(m, table.name, cls.get()) < 0) {
    for (PyObject* v : by_code) Py_XDECREF(v);
    return -1;
  }
  // The module is set up once per process, so the table keeps its references for good.
  for (int code = 0; code < EnumTable::kCodes; ++code) table.by_code[code] = by_code[code];
  table.cls = cls.release();
  return 0;
}

}  // namespace

EnumTable SESSION_TYPE{"SessionType"};
EnumTable SESSION_PHASE{"SessionPhase"};
EnumTable AUCTION_PHASE{"AuctionPhase"};

// A code without a member: the enumeration itself is called, so it raises its own ValueError.
PyObject* EnumTable::not_a_member(long code) const {
  if (cls) return PyObject_CallFunction(cls, "l", code);
  return enum_member(name, code);
}

int define_enums(PyObject* m) {
  return define_enum(m, SESSION_TYPE, kSessionTypeMembers) < 0 ||
                 define_enum(m, SESSION_PHASE, kSessionPhaseMembers) < 0 ||
                 define_enum(m, AUCTION_PHASE, kAuctionPhaseMembers) < 0
             ? -1
             : 0;
}

}  // namespace sessiongrid
