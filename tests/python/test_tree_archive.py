import json
import sys
from pathlib import Path

import pytest

from korvel_core.sources import tree_archive as ta

FIXTURES = Path(__file__).parent / "fixtures"
NO_SESSIONS = "Tree archive had no conversations with messages"


def node(role, parts=None, *, parent=None, children=(), time=None, text=None, **extra):
    content = {"parts": parts} if parts is not None else {"text": text}
    msg = {"author": {"role": role}, "content": content}
    if time is not None:
        msg["create_time"] = time
    return {"message": msg, "parent": parent, "children": list(children), **extra}


def convo(mapping, current=None, **fields):
    c = {"mapping": mapping, **fields}
    if current is not None:
        c["current_node"] = current
    return c


def turns_of(archive):
    [session] = ta.parse_tree_archive(json.dumps(archive))
    return [(t["role"], t["content"]) for t in session["turns"]]


def test_branched_fixture_follows_the_active_branch():
    sessions = ta.parse_tree_archive((FIXTURES / "tree_archive_branched.json").read_text())
    assert [list(s) for s in sessions] == [["session_id", "session_date", "turns"]] * 3
    first, second, third = sessions
    assert first["session_id"] == "conv-1"
    assert first["session_date"] == "2024-05-01"
    # System and tool nodes, the discarded branch and the node below current_node give nothing;
    # an attachment part is left out and the assistant's text keeps its spaces.
    assert first["turns"] == [
        {"role": "user", "content": "Where to go in Rome?"},
        {"role": "assistant", "content": "  Visit the \u201cPantheon\u201d.\n"},
    ]
    assert [list(t) for t in first["turns"]] == [["role", "content"]] * 2
    # Without current_node the newest leaf ends the branch; of equal times the first wins.
    assert second["session_id"] == "chatgpt-No_current_node,_two_leaves"
    assert second["session_date"] == "2023-11-02"
    assert [t["content"] for t in second["turns"]] == ["first question", "newer leaf"]
    # A numeric id hidden behind an empty conversation_id; the parent cycle ends the walk.
    assert third["session_id"] == "chatgpt-2"
    assert [t["content"] for t in third["turns"]] == ["the other half", "in a cycle"]


@pytest.mark.parametrize(
    "archive, expected",
    [
        # one conversation object rather than a list
        (convo({"a": node("user", ["hi"])}, "a"), [("user", "hi")]),
        # roles compared lower-cased; system and tool left out
        (convo({"a": node("User", ["q"]), "b": node("ASSISTANT", ["r"], parent="a"),
                "c": node("system", ["s"], parent="b"), "d": node("tool", ["t"], parent="c")}, "d"),
         [("user", "q"), ("assistant", "r")]),
        # parts: text members joined by a blank line, empty ones included, others left out
        (convo({"a": node("user", ["Hello", {"x": 1}, 5, "world"])}, "a"), [("user", "Hello\n\nworld")]),
        (convo({"a": node("user", ["", "x"])}, "a"), [("user", "\n\nx")]),
        (convo({"a": node("user", ["  hi  "])}, "a"), [("user", "  hi  ")]),
        # "text" only when "parts" is no list
        (convo({"a": node("user", text="plain")}, "a"), [("user", "plain")]),
        (convo({"a": {"message": {"author": {"role": "user"}, "content": {"parts": "no", "text": "yes"}}}}, "a"),
         [("user", "yes")]),
        # blank text (Unicode white space) gives no turn
        (convo({"a": node("user", ["keep"]), "b": node("assistant", [" \u3000\n\u2028"], parent="a")}, "b"),
         [("user", "keep")]),
        # an unknown current_node falls back to the latest leaf; a node without message gives no turn
        (convo({"r": {"children": ["a"]}, "a": node("user", ["x"], parent="r", time=5)}, "zzz"), [("user", "x")]),
        # a parent outside the table enters the chain and gives nothing
        (convo({"a": node("user", ["x"], parent="ghost")}, "a"), [("user", "x")]),
        # a repeated key keeps its last value
        (json.loads('{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["old"]}}},'
                    ' "a": {"message": {"author": {"role": "user"}, "content": {"parts": ["new"]}}}},'
                    ' "current_node": "a"}'), [("user", "new")]),
        # a leaf whose time is true counts as 1 and beats a missing time
        (convo({"a": node("user", ["no time"]), "b": node("user", ["time true"], time=True)}), [("user", "time true")]),
        # leaf times are compared exactly, also where two integers share one float; the best
        # time is kept as a float, so an equal integer beyond its precision still beats it
        (convo({"a": node("user", ["older"], time=2**53 + 4), "b": node("user", ["newer"], time=2**53 + 5)}),
         [("user", "newer")]),
        (convo({"a": node("user", ["older"], time=1e19), "b": node("user", ["newer"], time=10**19 + 1)}),
         [("user", "newer")]),
        (convo({"a": node("user", ["first"], time=10**19 + 1), "b": node("user", ["second"], time=10**19 + 1)}),
         [("user", "second")]),
    ],
)
def test_turns_of_a_conversation(archive, expected):
    assert turns_of(archive) == expected


def test_repeated_keys_in_raw_json_keep_the_last_value():
    raw = ('{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["A"]}}},'
           ' "b": {"message": {"author": {"role": "user"}, "content": {"parts": ["B"]}}}},'
           ' "current_node": "a", "current_node": "b", "title": "x", "title": "Last title"}')
    [session] = ta.parse_tree_archive(raw)
    assert session["session_id"] == "chatgpt-Last_title"
    assert session["turns"] == [{"role": "user", "content": "B"}]


def test_latest_leaf_sees_a_repeated_node_id_as_one_entry():
    # As a keyed record: "a" keeps its first position and its last value, so it ties with "b"
    # at time 5 and wins as the first in table order.
    leaf = '{"message": {"author": {"role": "user"}, "create_time": %d, "content": {"parts": ["%s"]}}}'
    raw = '{"mapping": {"a": %s, "b": %s, "a": %s}}' % (leaf % (1, "A1"), leaf % (5, "B"), leaf % (5, "A2"))
    [session] = ta.parse_tree_archive(raw)
    assert session["turns"] == [{"role": "user", "content": "A2"}]
    assert ta._pick_latest_leaf(json.loads(raw)["mapping"]) == "a"


@pytest.mark.parametrize(
    "archive, ids",
    [
        ([5, convo({"a": node("user", ["x"])}, "a")], ["chatgpt-1"]),
        ([convo({"a": node("user", ["x"])}, "a", conversation_id="c1")] * 2, ["c1", "c1"]),
        ([convo({"a": node("user", ["x"])}, "a", id="plain-id")], ["plain-id"]),
        ([convo({"a": node("user", ["x"])}, "a", conversation_id=7, id="hidden")], ["chatgpt-0"]),
        ([convo({"a": node("user", ["x"])}, "a", conversation_id=" untrimmed ")], [" untrimmed "]),
        ([convo({"a": node("user", ["x"])}, "a", title="  Trip to Rome  ")], ["chatgpt-Trip_to_Rome"]),
        ([convo({"a": node("user", ["x"])}, "a", title="A  B\tC")], ["chatgpt-A__B\tC"]),
        ([convo({"a": node("user", ["x"])}, "a", title="   ")], ["chatgpt-0"]),
        # trimmed, cut to 48 code points, then spaces replaced
        ([convo({"a": node("user", ["x"])}, "a", title="  " + "é" * 40 + " abcdefghij  ")],
         ["chatgpt-" + "é" * 40 + "_abcdefg"]),
        # skipped elements count: no mapping, a list, a conversation without turns
        ([{"title": "no mapping"}, [], convo({}), convo({"a": node("user", ["x"])}, "a")], ["chatgpt-3"]),
    ],
)
def test_session_ids(archive, ids):
    assert [s["session_id"] for s in ta.parse_tree_archive(json.dumps(archive))] == ids


def test_stem_and_keywords():
    raw = json.dumps(convo({"a": node("user", ["x"])}, "a"))
    assert ta.parse_tree_archive(raw=raw, default_id_stem="gpt")[0]["session_id"] == "gpt-0"
    assert ta.parse_tree_archive(raw, "")[0]["session_id"] == "-0"


@pytest.mark.parametrize(
    "fields, date",
    [
        ({"create_time": 1714557600.25}, "2024-05-01"),
        ({"create_time": 0, "update_time": 1700000000}, "2023-11-14"),
        ({}, "1970-01-01"),
        ({"create_time": -0.5}, "1969-12-31"),
        ({"create_time": -86400 * 365}, "1969-01-01"),
        # rounded to the microsecond (half to even) before the day is taken
        ({"create_time": 86399.9999996}, "1970-01-02"),
        ({"create_time": 86399.9999994}, "1970-01-01"),
        ({"create_time": True}, "1970-01-01"),
        ({"create_time": 253402300799}, "9999-12-31"),
        ({"create_time": -62135596800}, "0001-01-01"),
        ({"create_time": "2024-03-05T10:00:00Z"}, "2024-03-05"),
        ({"create_time": "not a date at all"}, "not a date"),
        ({"create_time": "é" * 12}, "é" * 10),
        ({"create_time": "", "update_time": "2020-01-01"}, "2020-01-01"),
        # a non-empty value of another kind hides update_time
        ({"create_time": [1], "update_time": 1700000000}, "1970-01-01"),
        ({"create_time": {"t": 1}, "update_time": "2020-01-01"}, "1970-01-01"),
    ],
)
def test_session_dates(fields, date):
    archive = convo({"a": node("user", ["x"])}, "a", **fields)
    assert ta.parse_tree_archive(json.dumps(archive))[0]["session_date"] == date
    assert ta._session_date(archive) == date


@pytest.mark.parametrize(
    "raw_value, error",
    [
        (253402300800, ValueError),   # year 10000
        (-62135596801, ValueError),   # year 0
        (1e17, ValueError),
        (1e19, OverflowError),
        (10**30, OverflowError),
    ],
)
def test_dates_beyond_the_representable_years(raw_value, error):
    archive = convo({"a": node("user", ["x"])}, "a", create_time=raw_value)
    with pytest.raises(error):
        ta.parse_tree_archive(json.dumps(archive))


@pytest.mark.parametrize("special", ["NaN", "Infinity", "-Infinity"])
def test_non_finite_dates_fail_but_parse(special):
    raw = '{"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["x"]}}}},' \
          ' "current_node": "a", "create_time": %s}' % special
    with pytest.raises((ValueError, OverflowError)):
        ta.parse_tree_archive(raw)


@pytest.mark.parametrize(
    "archive",
    [
        [],
        5,
        "text",
        None,
        [{"title": "no mapping"}, ["not", "a", "record"]],
        convo(None),
        convo({}),
        convo({"a": node("system", ["x"]), "b": node("tool", ["y"])}),
        # no usable current_node and no leaf with a numeric time above -1
        convo({"a": node("user", ["x"], time=-1), "b": node("user", ["y"], time="late"),
               "c": node("user", ["z"])}),
        convo({"a": node("user", ["   "])}, "a"),
    ],
)
def test_no_usable_conversation_raises(archive):
    with pytest.raises(ValueError) as err:
        ta.parse_tree_archive(json.dumps(archive))
    assert str(err.value) == NO_SESSIONS
    assert type(err.value) is ValueError


@pytest.mark.parametrize(
    "archive, error, message",
    [
        (convo(["a"], "a"), AttributeError, "'list' object has no attribute 'items' (conversation 0, field mapping)"),
        (convo("abc", "a", title="Trip"), AttributeError,
         "'str' object has no attribute 'get' (conversation 0 'Trip', field mapping)"),
        (convo(["a"], conversation_id="c-1", title="Trip"), AttributeError,
         "'list' object has no attribute 'items' (conversation 0 'c-1', field mapping)"),
        (convo(5, "a"), TypeError, "argument of type 'int' is not iterable (conversation 0, field mapping)"),
        (convo({"a": "not a node"}, "a"), AttributeError,
         "'str' object has no attribute 'get' (conversation 0, field mapping['a'])"),
        (convo({"a": ["not a node"]}), AttributeError,
         "'list' object has no attribute 'get' (conversation 0, field mapping['a'])"),
        (convo({"a": {"message": {"author": "me", "content": {"parts": ["x"]}}}}, "a"), AttributeError,
         "'str' object has no attribute 'get' (conversation 0, field mapping['a'].message.author)"),
        (convo({"it's": {"message": {"author": {"role": 3}, "content": {"parts": ["x"]}}}}, "it's"), AttributeError,
         """'int' object has no attribute 'lower' (conversation 0, field mapping["it's"].message.author.role)"""),
        (convo({"a": node("user", ["x"])}, ["a"]), TypeError,
         "unhashable type: 'list' used as a node id (conversation 0, field current_node)"),
        (convo({"a": node("user", ["x"])}, {"k": "a"}), TypeError,
         "unhashable type: 'dict' used as a node id (conversation 0, field current_node)"),
        (convo({"a": node("user", ["x"], parent={"p": 1})}, "a"), TypeError,
         "unhashable type: 'dict' used as a node id (conversation 0, field mapping['a'].parent)"),
        (convo({"a": node("user", ["x"])}, "a", create_time=10**30), OverflowError,
         "timestamp 1000000000000000000000000000000 out of range for a date (conversation 0, field create_time)"),
        (convo({"a": node("user", ["x"])}, "a", create_time=0, update_time=1e19), OverflowError,
         "timestamp 1e+19 out of range for a date (conversation 0, field update_time)"),
    ],
)
def test_values_of_the_wrong_kind_fail_naming_conversation_and_field(archive, error, message):
    with pytest.raises(error) as err:
        ta.parse_tree_archive(json.dumps(archive))
    assert type(err.value) is error and str(err.value) == message


def test_an_error_in_a_later_conversation_returns_nothing():
    good = convo({"a": node("user", ["x"])}, "a")
    bad = convo({"a": "broken"}, "a", id="later")
    with pytest.raises(AttributeError, match=r"\(conversation 2 'later', field mapping\['a'\]\)$"):
        ta.parse_tree_archive(json.dumps([good, "skipped", bad]))


@pytest.mark.parametrize("raw", [[], {}, 5, None, 1.5, ("x",)])
def test_parsed_values_are_refused_as_json_loads_refuses_them(raw):
    with pytest.raises(TypeError) as mine:
        ta.parse_tree_archive(raw)
    with pytest.raises(TypeError) as host:
        json.loads(raw)
    assert str(mine.value) == str(host.value)


@pytest.mark.parametrize("encode", [lambda s: s.encode(), lambda s: bytearray(s.encode()),
                                    lambda s: s.encode("utf-16"), lambda s: b"\xef\xbb\xbf" + s.encode()])
def test_bytes_are_read_as_json_loads_reads_them(encode):
    text = json.dumps(convo({"a": node("user", ["h\u00e9llo \U0001F600"])}, "a"), ensure_ascii=False)
    assert turns_of(json.loads(encode(text))) == [("user", "h\u00e9llo \U0001F600")]
    assert ta.parse_tree_archive(encode(text))[0]["turns"][0]["content"] == "h\u00e9llo \U0001F600"


BAD_JSON = [
    "", " ", "[", "{", "[1,]", '{"a":1,}', '{"a" 1}', '{1:2}', "[1 2]", '"abc', '"\\q"', '"\\u12G4"',
    '"a\x01b"', "tru", "-", "01", "[1] x", "\ufeff[]", '{"mapping": {"a": }}', "[NaN, nan]",
    '["\u00e9\u4e2d", oops]', '{\n  "mapping": {\n    "a": [1,\n  2 3]}}', '["\\ud800\\u12"]',
    "[" * 20000 + "]" * 20000,
]


@pytest.mark.parametrize("raw", BAD_JSON)
def test_malformed_json_fails_as_json_loads_fails(raw):
    with pytest.raises(Exception) as host:
        json.loads(raw)
    with pytest.raises(type(host.value)) as mine:
        ta.parse_tree_archive(raw)
    assert str(mine.value) == str(host.value)
    if isinstance(host.value, json.JSONDecodeError):
        assert (mine.value.pos, mine.value.lineno, mine.value.colno) == (host.value.pos, host.value.lineno, host.value.colno)


def test_json_extensions_are_read():
    # big integers, NaN/Infinity and lone surrogates anywhere in the archive are valid input
    raw = ('{"mapping": {"a": {"message": {"author": {"role": "user"}, "create_time": NaN,'
           ' "content": {"parts": ["lone \\ud800 surrogate", 123456789012345678901234567890, -Infinity]}}}},'
           ' "current_node": "a", "weight": 1e400, "id": "big"}')
    [session] = ta.parse_tree_archive(raw)
    assert session["session_id"] == "big"
    assert session["turns"][0]["content"] == "lone \ud800 surrogate"


def test_integer_digit_limit_is_the_hosts():
    raw = '{"mapping": {}, "n": %s}' % ("9" * 5000)
    with pytest.raises(ValueError) as host:
        json.loads(raw)
    with pytest.raises(ValueError) as mine:
        ta.parse_tree_archive(raw)
    assert str(mine.value) == str(host.value)


def test_private_steps():
    mapping = {"a": node("user", ["x"], children=["b"], time=1), "b": node("assistant", ["y"], parent="a", time=5),
               "c": node("assistant", ["z"], time=5), "d": {"children": []}}
    assert ta._pick_latest_leaf(mapping) == "b"
    assert ta._pick_latest_leaf(mapping={}) is None
    assert ta._pick_latest_leaf({7: node("user", ["k"], time=1)}) == 7
    assert ta._walk_thread(convo(mapping)) == [{"role": "user", "content": "x"}, {"role": "assistant", "content": "y"}]
    assert ta._walk_thread(convo=convo({})) == []
    assert ta._extract_text({"content": {"parts": ["a", None, "b"]}}) == "a\n\nb"
    assert ta._extract_text(msg={"content": "not a record"}) == ""
    assert ta._session_id({"title": " T "}, "s", 3) == "s-T"
    assert ta._session_id(convo={}, stem="s", idx=3) == "s-3"
    assert ta._session_date({"update_time": "2021-02-03T00:00"}) == "2021-02-03"


@pytest.mark.parametrize(
    "parts",
    [
        ["\ud83d\ude00 pair", "\ud83d lone", "\ude00 lone low"],
        ["", "a"],
        ["\u00e9", "\u4e2d", "\U0001F600"],
        ["long \u00e9 " * 30000, "\U0010FFFF"],
    ],
)
@pytest.mark.parametrize("ensure_ascii", [True, False], ids=["escaped", "raw"])
def test_parts_read_as_json_loads_reads_them(parts, ensure_ascii):
    archive = convo({"r": node("user", parts)}, "r", title="\ud83d title")
    raw = json.dumps(archive, ensure_ascii=ensure_ascii)
    [session] = ta.parse_tree_archive(raw)
    assert session["turns"] == [{"role": "user", "content": "\n\n".join(json.loads(raw)["mapping"]["r"]["message"]
                                                                      ["content"]["parts"])}]
    assert session["session_id"] == "chatgpt-\ud83d_title"


# Texts built from parts of different widths, escaped or not, some decoding to fewer characters
# than their bytes: each str must come out at the narrowest width, with the host's ASCII mark,
# and a single Latin-1 character as the host's shared str of it.
@pytest.mark.parametrize(
    "parts",
    [
        ["x"],
        ["\u00e9"],
        ["\n\u00e9"],
        ["\u0100"],
        ["a\nb \"q\""],
        ["plain", "also plain"],
        ["plain", "caf\u00e9"],
        ["\u00e9", "\u4e2d"],
        ["\u00ff", "\U0001F600"],
        ["ascii", "\ud83d"],
        ["\u4e2d" * 40, "ascii " * 40],
    ],
    ids=range(11),
)
@pytest.mark.parametrize("ensure_ascii", [True, False], ids=["escaped", "raw"])
def test_texts_take_the_hosts_narrowest_form(parts, ensure_ascii):
    raw = json.dumps(convo({"r": node("user", parts)}, "r"), ensure_ascii=ensure_ascii)
    [session] = ta.parse_tree_archive(raw)
    [turn] = session["turns"]
    content, expected = turn["content"], "\n\n".join(parts)
    assert content == expected
    assert content.isascii() == expected.isascii()
    assert sys.getsizeof(content) == sys.getsizeof(expected.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass"))
    if len(expected) == 1 and ord(expected) < 0x100:
        assert content is chr(ord(expected))
