# dorvik topics: the text syntax of the four part kinds, filling placeholders, equality, and
# part-by-part matching end to end (the pattern step goes through the interpreter's re module).
import pickle
import sys

import pytest

from dorvik.capi import c_topic
from pattern_interrupts import interrupt_compile, outcome

Topic = c_topic.Topic


@pytest.mark.parametrize("text, kinds, exact", [
    ("on_order", [c_topic.TopicPartExact], True),
    ("realtime.{ticker}.{dtype}", [c_topic.TopicPartExact, c_topic.TopicPartAny, c_topic.TopicPartAny], False),
    ("x.(AAA|BBB)", [c_topic.TopicPartExact, c_topic.TopicPartRange], False),
    ("x./^A+.B$/.y", [c_topic.TopicPartExact, c_topic.TopicPartPattern, c_topic.TopicPartExact], False),
    ("600000.SH", [c_topic.TopicPartExact, c_topic.TopicPartExact], True),
])
def test_parts_of_each_kind(text, kinds, exact):
    t = Topic(text)
    assert [type(p) for p in t.parts] == kinds
    assert t.is_exact is exact
    assert str(t) == format(t) == t.text == text
    assert f"{t:>3}" == format(text, ">3")


def test_part_views_read_text_and_options():
    parts = Topic("a.{name}.(p|qq|r)./\\d+/").parts
    assert [p.kind for p in parts] == [0, 1, 2, 3]
    assert [p.text for p in parts] == ["a", "name", None, "\\d+"]
    assert parts[2].options == ("p", "qq", "r")
    assert parts[0].options is None
    assert Topic("x.()").parts[1].options == ()


def test_part_repr_names_the_kind_and_shows_the_part_as_written():
    # The parts outlive the topic they were read from: each view keeps it.
    parts = Topic("a.{name}.(p|qq|r)./\\d+/.it's").parts
    assert [repr(p) for p in parts] == [
        "dorvik.capi.c_topic.TopicPartExact('a')",
        "dorvik.capi.c_topic.TopicPartAny('{name}')",
        "dorvik.capi.c_topic.TopicPartRange('(p|qq|r)')",
        "dorvik.capi.c_topic.TopicPartPattern('/\\\\d+/')",
        'dorvik.capi.c_topic.TopicPartExact("it\'s")',
    ]


@pytest.mark.parametrize("text", ["", "a..b", ".a", "a.", "{}", "{a", "a{b}", "(a", "(a||b)", "/a", "//", "a\0b"])
def test_invalid_texts_raise_value_error(text):
    with pytest.raises(ValueError, match="Invalid topic"):
        Topic(text)


def test_constructor_arguments():
    assert Topic(topic="a.b").text == "a.b"
    with pytest.raises(TypeError, match="incorrect type"):
        Topic(b"a.b")
    with pytest.raises(TypeError, match="incorrect type"):
        Topic(None)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        Topic()


def test_call_fills_named_placeholders_and_keeps_the_others():
    rt = Topic("realtime.{ticker}.{dtype}")
    partial = rt(ticker="AAA", unused=1)
    assert partial.text == "realtime.AAA.{dtype}" and not partial.is_exact
    exact = rt.format(ticker="AAA", dtype="BarData")
    assert exact == Topic("realtime.AAA.BarData") and exact.is_exact
    assert rt(ticker=600000).text == "realtime.600000.{dtype}"
    # A dotted ticker spreads over two parts, as the text itself reads.
    assert len(rt.format(ticker="600000.SH", dtype="TickData").parts) == 4
    assert rt() == rt and rt() is not rt


def test_format_needs_every_placeholder():
    with pytest.raises(KeyError, match="dtype"):
        Topic("realtime.{ticker}.{dtype}").format(ticker="AAA")
    with pytest.raises(ValueError, match="cannot be made exact"):
        Topic("x.(a|b)").format()
    with pytest.raises(TypeError):
        Topic("a.{x}").format("positional")


@pytest.mark.parametrize("value", ["{y}", "(a|b)", "/re/", "", "a..b", "a{b}"])
def test_values_must_be_literal_text(value):
    with pytest.raises(ValueError, match="Invalid value"):
        Topic("a.{x}")(x=value)


def test_value_str_runs_python_and_may_fail():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        Topic("a.{x}")(x=Bad())


def test_equality_and_hash_by_text():
    a, b = Topic("a.{x}"), Topic("a.{x}")
    assert a == b and hash(a) == hash(b) == hash("a.{x}")
    assert a != Topic("a.{y}")
    assert a != "a.{x}"
    assert {a: 1}[b] == 1
    assert pickle.loads(pickle.dumps(a)) == a
    assert repr(a) == "Topic('a.{x}')"


# ---- matching -------------------------------------------------------------------------------------

@pytest.mark.parametrize("a, b, matched, texts", [
    ("realtime.{ticker}.{dtype}", "realtime.AAA.BarData", [True] * 3, ["realtime", "AAA", "BarData"]),
    ("realtime.{ticker}.{dtype}", "realtime.AAA", [True, True, False], ["realtime", "AAA", None]),
    ("launch_order.{ticker}", "cancel_order.AAA", [False], [None]),
    ("{a}.x", "{b}.x", [False], [None]),
    ("AAA.x", "{t}.x", [True, True], ["AAA", "x"]),
    ("x.(AAA|BBB)", "x.BBB", [True, True], ["x", "BBB"]),
    ("x.(AAA|BBB)", "x.CCC", [True, False], ["x", None]),
    ("x.()", "x.AAA", [True, False], ["x", None]),
    ("x./^A+$/", "x.AAA", [True, True], ["x", None]),
    ("x./^A+$/", "x.AB", [True, False], ["x", None]),
    ("x.AAA", "x./A{3}/", [True, True], ["x", None]),
    ("a.{x}", "a.{x}", [True], ["a.{x}"]),
])
def test_match_table(a, b, matched, texts):
    entries = Topic(a).match(Topic(b)).entries
    assert [e[0] for e in entries] == matched
    assert [e[3] for e in entries] == texts
    assert Topic(a).match(Topic(b)).matched is all(matched)


def test_unmatched_position_names_the_left_over_part():
    a = Topic("realtime.{ticker}.{dtype}")
    entries = a.match(Topic("realtime.AAA")).entries
    assert entries[2][1].text == "dtype" and entries[2][2] is None


@pytest.mark.parametrize("pattern", ["(", "[a-", "a{2,1}"])
def test_pattern_that_does_not_compile_matches_nothing_and_leaves_no_error(pattern):
    # "(" and "[a-" are literal text for a topic, but not expressions.
    result = Topic("x./" + pattern + "/").match(Topic("x.a"))
    assert result.matched is False
    assert sys.exc_info() == (None, None, None)


class Stop(BaseException):
    """An interrupt of the program's own (not an Exception either)."""


@pytest.mark.parametrize("how", [KeyboardInterrupt, SystemExit, Stop, "SIGINT"])
def test_an_interrupt_during_a_pattern_search_reaches_the_caller(monkeypatch, how):
    # Raised by the call itself, on the caller's thread (the signal's handler runs on the main
    # thread only), and nothing is left to surface later.
    interrupt_compile(monkeypatch, how)
    raised, late = outcome(lambda: Topic("x./a/").match(Topic("x.a")), on_thread=how != "SIGINT")
    monkeypatch.undo()
    assert type(raised) is (KeyboardInterrupt if how == "SIGINT" else how) and late is None
    assert Topic("x./a/").match(Topic("x.a")).matched


def test_pattern_may_contain_dots():
    assert Topic("x./A.A/").match(Topic("x.ABA")).matched
    assert Topic("x./^.$/").parts[1].text == "^.$"


def test_match_refuses_other_types():
    with pytest.raises(TypeError, match="incorrect type"):
        Topic("a").match("a")
