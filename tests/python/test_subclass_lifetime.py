# Python subclasses of native classes: instances made and dropped many times keep their class
# alive exactly (each instance holds one reference to its class, released once), also through the
# garbage collector.
import gc
import sys

import pytest

from dorvik.capi import c_engine, c_engine_ex, c_event, c_topic
from mintrel import env
from varnel.engine import c_topicdesk


@pytest.mark.parametrize("base, args", [
    (env.EnvConfigContext, ()),
    (env.AllocatorConfigContext, ()),
    (c_topic.Topic, ("a.{b}",)),
    (c_event.EventHook, (c_topic.Topic("a"),)),
    (c_event.EventHookEx, (c_topic.Topic("a"),)),
    (c_engine.Dorvik, ()),
    (c_engine.DorvikEx, ()),
    (c_engine_ex.DorvikEx, ()),
    (c_topicdesk.TopicSet, ()),
])
def test_subclass_instances_release_their_class_once(base, args):
    Sub = type("Sub", (base,), {})
    before = sys.getrefcount(Sub)
    for _ in range(200):
        obj = Sub(*args)
        obj.me = obj  # a cycle, so the collector frees half of them
        del obj
    gc.collect()
    assert sys.getrefcount(Sub) == before
