// Shared by the source files of c_topicdesk.
#pragma once
#include "record_kit.h"

#include "dorvik_objects.h"
#include "engine/topicdesk.h"

namespace topicdesk {

extern PyTypeObject TopicSetType;
extern PyTypeObject* TopicType;     // dorvik.capi.c_topic.Topic
extern PyTypeObject* DorvikExType;  // dorvik.capi.c_engine.DorvikEx

// Readies TopicSet with its table (without its Python-visible push and parse) and adds it to the
// module; attach_methods adds those two once the classes it reads are imported.
int ready_topic_set(PyObject* module);
int attach_methods();

}  // namespace topicdesk
