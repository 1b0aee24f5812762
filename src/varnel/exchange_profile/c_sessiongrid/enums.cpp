// The module's enumerations SessionType, SessionPhase and AuctionPhase, made at set-up from the C
// lists that define their codes, and their members looked up by code.
#include "internal.h"

namespace sessiongrid {

namespace {

struct Member {
  const char* name;
  long code;
};

#define VARNEL_ENUM_MEMBER(name, code) {#name, code},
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

// enum.IntEnum(name, [(member, code), ...], module=...) placed in the module, its members noted in
// `table` by code.
template <size_t N>
int define_enum(PyObject* m, PyObject* int_enum, EnumTable& table, const Member (&members)[N]) {
  pyrt::Ref list = pyrt::Ref::steal(PyList_New(N));
  if (!list) return -1;
  for (size_t i = 0; i < N; ++i) {
    PyObject* item = Py_BuildValue("(sl)", members[i].name, members[i].code);
    if (!item) return -1;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  pyrt::Ref args = pyrt::Ref::steal(Py_BuildValue("(sO)", table.name, list.get()));
  pyrt::Ref kwargs = pyrt::Ref::steal(Py_BuildValue("{ss}", "module", kModule));
  if (!args || !kwargs) return -1;
  pyrt::Ref cls = pyrt::Ref::steal(PyObject_Call(int_enum, args.get(), kwargs.get()));
  if (!cls) return -1;
  PyObject* by_code[EnumTable::kCodes] = {};
  for (const Member& member : members) {
    PyObject* value = PyObject_GetAttrString(cls.get(), member.name);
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

int define_enums(PyObject* m, PyObject* enum_module) {
  pyrt::Ref int_enum = pyrt::Ref::steal(PyObject_GetAttrString(enum_module, "IntEnum"));
  if (!int_enum) return -1;
  return define_enum(m, int_enum.get(), SESSION_TYPE, kSessionTypeMembers) < 0 ||
                 define_enum(m, int_enum.get(), SESSION_PHASE, kSessionPhaseMembers) < 0 ||
                 define_enum(m, int_enum.get(), AUCTION_PHASE, kAuctionPhaseMembers) < 0
             ? -1
             : 0;
}

}  // namespace sessiongrid
