// What other modules see of varnel.engine.c_topicdesk: the TopicSet object layout (its topic fields
// are read directly, in this order), its table of native methods, and the signature texts of the
// named variables TOPIC and DORVIK.
#pragma once
#include <Python.h>

#include "pyrt/text_memo.h"

namespace topicdesk {

inline constexpr const char kModule[] = "varnel.engine.c_topicdesk";

struct TopicSetObject;

// Both slots dispatch: called natively with skip_dispatch 0, an override of the method's name on
// the object (Python subclass or instance dict) runs instead and must return a Topic (or None) for
// push, a dict (or None) for parse. Null result: an exception is set.
struct TopicSetMethods {
  PyObject* (*push)(TopicSetObject* self, PyObject* market_data, int skip_dispatch);
  PyObject* (*parse)(TopicSetObject* self, PyObject* topic, int skip_dispatch);
};

struct TopicSetObject {
  PyObject_HEAD const TopicSetMethods* vtab;
  PyObject* dict;            // __dict__
  PyObject* on_order;        // Topic "on_order"
  PyObject* on_report;       // Topic "on_report"
  PyObject* eod;             // Topic "eod"
  PyObject* eod_done;        // Topic "eod_done"
  PyObject* bod;             // Topic "bod"
  PyObject* bod_done;        // Topic "bod_done"
  PyObject* launch_order;    // Topic "launch_order.{ticker}"
  PyObject* cancel_order;    // Topic "cancel_order.{ticker}"
  PyObject* realtime;        // Topic "realtime.{ticker}.{dtype}"
  PyObject* push_topic_map;  // dict: ticker -> {record type code (int) -> exact Topic}
  // private: recently decoded tickers (str), so a ticker seen again is neither decoded nor hashed;
  // room for a replay over a few hundred tickers
  pyrt::TextMemo<256> ticker_memo;
};

// Named variables: the address of the module global holding the object.
inline constexpr const char kTopicSig[] = "TopicSetObject *";   // TOPIC
inline constexpr const char kDorvikSig[] = "DorvikExObject *";  // DORVIK (a dorvik.capi.c_engine.DorvikEx)

}  // namespace topicdesk
