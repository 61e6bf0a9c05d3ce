import json
from pathlib import Path

import pytest

from korvel_core.sources import flat_archive as fa

FIXTURES = Path(__file__).parent / "fixtures"
NO_SESSIONS = "Flat archive had no conversations with messages"


def turns_of(messages):
    [session] = fa.parse_flat_archive(json.dumps({"chat_messages": messages}))
    return [(t["role"], t["content"]) for t in session["turns"]]


def test_mixed_fixture():
    sessions = fa.parse_flat_archive((FIXTURES / "flat_archive_mixed.json").read_text())
    assert [(s["session_id"], s["session_date"]) for s in sessions] == [
        ("5f1c-0001", "2024-05-01"),
        ("claude-Weekly_plan", "2024-01-02"),
    ]
    assert sessions[0]["turns"] == [
        {"role": "user", "content": "Plan my week"},
        {"role": "assistant", "content": "Monday: gym\n\nTuesday: rest"},
        {"role": "assistant", "content": "  plain content text  "},
        {"role": "user", "content": "trailing space in the sender"},
        {"role": "user", "content": "system text is a user turn"},
    ]
    assert sessions[1]["turns"] == [{"role": "user", "content": "no sender, no role"}]
    assert [list(s) for s in sessions] == [["session_id", "session_date", "turns"]] * 2


@pytest.mark.parametrize(
    "message, expected",
    [
        ({"sender": "human", "text": "a"}, [("user", "a")]),
        ({"sender": "Assistant", "text": "a"}, [("assistant", "a")]),
        ({"sender": "ASSISTANT", "role": "user", "text": "a"}, [("assistant", "a")]),
        ({"sender": "", "role": "assistant", "text": "a"}, [("assistant", "a")]),
        ({"sender": None, "role": None, "text": "a"}, [("user", "a")]),
        ({"sender": "bot", "text": "a"}, [("user", "a")]),
        # text wins over content; blank text falls through to the blocks
        ({"text": " t ", "content": [{"type": "text", "text": "c"}]}, [("user", " t ")]),
        ({"text": "\u3000", "content": [{"type": "text", "text": "c"}]}, [("user", "c")]),
        ({"content": [{"type": "text", "text": ""}, {"type": "text", "text": "b"}]}, [("user", "\n\nb")]),
        ({"content": [{"type": "text", "text": 5}, "loose", {"type": "text"}]}, []),
        ({"content": []}, []),
        ({"content": "   "}, []),
        ({"text": 7, "content": "from content"}, [("user", "from content")]),
        ({"content": {"type": "text", "text": "a record"}}, []),
    ],
)
def test_message_turns(message, expected):
    if expected:
        assert turns_of([message]) == expected
    else:
        with pytest.raises(ValueError, match=NO_SESSIONS):
            turns_of([message])
    assert fa._extract_turns([message]) == [{"role": r, "content": c} for r, c in expected]


@pytest.mark.parametrize(
    "convo, sid, date",
    [
        ({"uuid": "u-1"}, "u-1", "1970-01-01"),
        ({"uuid": "", "name": "  Weekly plan "}, "claude-Weekly_plan", "1970-01-01"),
        ({"uuid": 5, "name": "n"}, "claude-n", "1970-01-01"),
        ({"id": "ignored", "name": ""}, "claude-0", "1970-01-01"),
        ({"name": "x" * 60}, "claude-" + "x" * 48, "1970-01-01"),
        ({"created_at": "2024-05-01T10:20:30.123456Z"}, "claude-0", "2024-05-01"),
        ({"created_at": 1714557600, "updated_at": "2024-01-02T03:04:05Z"}, "claude-0", "2024-01-02"),
        ({"created_at": 1714557600}, "claude-0", "1970-01-01"),
        ({"created_at": "", "updated_at": ["x"]}, "claude-0", "1970-01-01"),
        ({"created_at": "short"}, "claude-0", "short"),
    ],
)
def test_ids_and_dates(convo, sid, date):
    convo = {**convo, "chat_messages": [{"text": "x"}]}
    [session] = fa.parse_flat_archive(json.dumps([convo]))
    assert (session["session_id"], session["session_date"]) == (sid, date)
    assert fa._session_id(convo, "claude", 0) == sid
    assert fa._session_date(convo) == date


def test_positions_count_skipped_elements_and_stem():
    archive = [1, {"uuid": "x"}, {"chat_messages": [{"text": "hi"}]}]
    assert fa.parse_flat_archive(json.dumps(archive))[0]["session_id"] == "claude-2"
    assert fa.parse_flat_archive(raw=json.dumps(archive), default_id_stem="c")[0]["session_id"] == "c-2"


@pytest.mark.parametrize(
    "archive",
    [[], {}, 5, "text", None, [1, "x"], [{"chat_messages": [{"text": "  "}]}],
     [{"chat_messages": "text"}], [{"chat_messages": {"k": "v"}}], [{"name": "no messages"}]],
)
def test_no_usable_conversation_raises(archive):
    with pytest.raises(ValueError) as err:
        fa.parse_flat_archive(json.dumps(archive))
    assert str(err.value) == NO_SESSIONS


@pytest.mark.parametrize(
    "archive, error, message",
    [
        ([{"chat_messages": None}], TypeError,
         "'NoneType' object is not iterable (conversation 0, field chat_messages)"),
        ([{"uuid": "u-1", "chat_messages": 3}], TypeError,
         "'int' object is not iterable (conversation 0 'u-1', field chat_messages)"),
        ([{"name": "Trip", "chat_messages": True}], TypeError,
         "'bool' object is not iterable (conversation 0 'Trip', field chat_messages)"),
        ([{"chat_messages": [{"text": "ok"}, {"sender": 5, "text": "x"}]}], AttributeError,
         "'int' object has no attribute 'lower' (conversation 0, field chat_messages[1].sender)"),
        ([{"chat_messages": [{"sender": "", "role": ["a"], "text": "x"}]}], AttributeError,
         "'list' object has no attribute 'lower' (conversation 0, field chat_messages[0].role)"),
        # an error after a good conversation: nothing is returned
        ([{"chat_messages": [{"text": "ok"}]}, "skipped", {"uuid": "", "name": "b", "chat_messages": None}], TypeError,
         "'NoneType' object is not iterable (conversation 2 'b', field chat_messages)"),
    ],
)
def test_values_of_the_wrong_kind_fail_naming_conversation_and_field(archive, error, message):
    with pytest.raises(error) as err:
        fa.parse_flat_archive(json.dumps(archive))
    assert type(err.value) is error and str(err.value) == message


@pytest.mark.parametrize("raw", [[], {}, 5, None])
def test_parsed_values_are_refused(raw):
    with pytest.raises(TypeError, match="the JSON object must be str, bytes or bytearray"):
        fa.parse_flat_archive(raw)


@pytest.mark.parametrize("raw", ["", "[{]", '[{"uuid": "a",}]', '{"chat_messages": [}', "[1]\n[2]"])
def test_malformed_json_fails_as_json_loads_fails(raw):
    with pytest.raises(json.JSONDecodeError) as host:
        json.loads(raw)
    with pytest.raises(json.JSONDecodeError) as mine:
        fa.parse_flat_archive(raw)
    assert str(mine.value) == str(host.value)


def test_escapes_and_repeated_keys():
    raw = ('{"uuid": "first", "uuid": "\\u00e9t\\u00e9", "chat_messages": '
           '[{"sender": "\\u0061ssistant", "text": "line\\nbreak \\ud83d\\ude00"}]}')
    [session] = fa.parse_flat_archive(raw)
    assert session["session_id"] == "\u00e9t\u00e9"
    assert session["turns"] == [{"role": "assistant", "content": "line\nbreak \U0001F600"}]


def test_private_steps_take_parsed_values():
    assert fa._extract_text({"text": "", "content": [{"type": "text", "text": "a"}]}) == "a"
    assert fa._extract_text(msg={"content": None}) == ""
    assert fa._extract_turns(messages="abc") == []
    with pytest.raises(TypeError):
        fa._extract_turns(None)
    with pytest.raises(AttributeError):
        fa._extract_text("not a message")


# Texts whose strs are built straight from the archive's bytes and escapes, at every width the
# host stores (ASCII, Latin-1, two and four bytes per character).
TEXTS = [
    "",
    "a",
    "\u00e9",
    "\x00nul and \x1f controls",
    "caf\u00e9 \u00ff",
    "\u0100 wider than Latin-1",
    "\u4e2d\u6587 mixed with ASCII " * 5,
    "\U0001F600 astral",
    "tail astral \U0010FFFF",
    "\ud83d lone high",
    "lone low \ude00",
    "\ude00\ud83d reversed pair stays two",
    "\ud83d\ud83d two highs",
    "quote \" backslash \\ slash / \b\f\n\r\t",
    "long " * 20000 + "\u00e9",
    "\U0001F600" * 5000,
]


@pytest.mark.parametrize("ensure_ascii", [True, False], ids=["escaped", "raw"])
@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_texts_read_as_json_loads_reads_them(text, ensure_ascii):
    message = {"sender": "human", "text": "x", "content": [{"type": "text", "text": text}] * 2}
    message["text"] = text if text.strip() else ""
    raw = json.dumps({"uuid": text or "u", "chat_messages": [message]}, ensure_ascii=ensure_ascii)
    loaded = json.loads(raw)
    expected = loaded["chat_messages"][0]["text"] or text + "\n\n" + text
    if not expected.strip():
        with pytest.raises(ValueError, match=NO_SESSIONS):
            fa.parse_flat_archive(raw)
        return
    [session] = fa.parse_flat_archive(raw)
    assert session["session_id"] == (loaded["uuid"])
    assert session["turns"] == [{"role": "user", "content": expected}]
    # equal strs of one kind only compare equal at the same width
    assert [type(t["content"]) for t in session["turns"]] == [str]
    assert fa._extract_text(loaded["chat_messages"][0]) == expected
