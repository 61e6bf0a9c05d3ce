import datetime
import random
import sys
from pathlib import Path

import pytest

from korvel_core.sources import text_transcript as tt

FIXTURES = Path(__file__).parent / "fixtures"
NO_SESSIONS = "text transcript had no recognizable speaker turns"


def parsed_with_today(*args):
    """What parse_text_transcript returns, and the local date it ran on: read on both sides of the
    call, which is made again if midnight fell in between."""
    while True:
        today = datetime.date.today().isoformat()
        out = tt.parse_text_transcript(*args)
        if datetime.date.today().isoformat() == today:
            return out, today


def sessions(raw, stem="chat"):
    return [(s["session_id"], [(t["role"], t["content"]) for t in s["turns"]])
            for s in tt.parse_text_transcript(raw, stem)]


def test_fixture_chunks_and_turns():
    out, today = parsed_with_today((FIXTURES / "transcript_chunks.md").read_text())
    assert [(s["session_id"], s["session_date"]) for s in out] == [
        ("chat-2", "2024-05-01"), ("chat-3", today), ("chat-4", today)]
    assert [(t["role"], t["content"]) for t in out[0]["turns"]] == [
        ("user", "Plan my day\n  - keep this indented line"),
        ("assistant", "Sure.\n```"),
        ("user", "inside a fence still starts a turn\n```"),
    ]
    assert [(t["role"], t["content"]) for t in out[1]["turns"]] == [
        ("user", "why?"), ("assistant", "because"), ("assistant", "option two")]
    assert [(t["role"], t["content"]) for t in out[2]["turns"]] == [("user", "full-width colon"), ("user", "later")]


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("User: hi\nAssistant: hello", [("chat", [("user", "hi"), ("assistant", "hello")])]),
        ("User: a\n---\nUser: b", [("chat-1", [("user", "a")]), ("chat-2", [("user", "b")])]),
        ("# Notes\n\n## Monday\nUser: x", [("chat-2", [("user", "x")])]),
        ("## Chat with the bot\nUser: x\nBot: y", [("chat", [("user", "x"), ("assistant", "y")])]),
        ("User: a\n---\n## Day 2\nUser: b", [("chat-1", [("user", "a")]), ("chat-2", [("user", "b")])]),
        ("User: a\n---\n\n## Day 2\nUser: b", [("chat-1", [("user", "a")]), ("chat-2", [("user", "b")])]),
        ("User: a\n## 2024-05-01 10:30\nmore", [("chat", [("user", "a\n## 2024-05-01 10:30\nmore")])]),
        ("User: a\n## User: b", [("chat", [("user", "a"), ("user", "b")])]),
        ("User: a\n## User\nUser: b", [("chat-1", [("user", "a")]), ("chat-2", [("user", "b")])]),
        ("User: a\n### Part two\n#Title", [("chat", [("user", "a\n### Part two\n#Title")])]),
        ("User: a\n *** \nUser: b", [("chat-1", [("user", "a")]), ("chat-2", [("user", "b")])]),
        ("User: a\n- - -\n___\n--", [("chat", [("user", "a\n- - -\n___\n--")])]),
        # a rule inside a reply ends the session; lines after it up to a speaker belong to none
        ("User: a\nAssistant: one\n---\nstray\nUser: b",
         [("chat-1", [("user", "a"), ("assistant", "one")]), ("chat-2", [("user", "b")])]),
        # speaker-like lines inside replies start turns
        ("Assistant: pick\nA: option one\nQ: next\nMe: later\nSystem: be brief",
         [("chat", [("assistant", "pick"), ("assistant", "option one"), ("user", "next"), ("user", "later"),
                    ("system", "be brief")])]),
        ("User: **Note** this", [("chat", [("user", "Note** this")])]),
        ("User:\ncontent on the next line", [("chat", [("user", "content on the next line")])]),
        ("User:\nAssistant: hi", [("chat", [("assistant", "hi")])]),
        ("User: a\nUser: b", [("chat", [("user", "a"), ("user", "b")])]),
        ("User: a\r\n  indented\r\n\r\n  more  \r\n", [("chat", [("user", "a\n  indented\n\n  more")])]),
        ("preamble\nUser 1: hi\nNote: x\nUser: y\n> User: hi\n- User: hi\n####### User: x",
         [("chat", [("user", "y\n> User: hi\n- User: hi\n####### User: x")])]),
        ("User: a\u2028Assistant: b\x1cUser: c\x85Bot: d", [("chat", [("user", "a"), ("assistant", "b"),
                                                                     ("user", "c"), ("assistant", "d")])]),
    ],
)
def test_transcripts(raw, expected):
    assert sessions(raw) == expected


def test_stems():
    assert sessions("User: hi", "notes") == [("notes", [("user", "hi")])]
    assert sessions("User: hi", "") == [("", [("user", "hi")])]
    assert sessions("User: a\n---\nUser: b", stem="") == [("-1", [("user", "a")]), ("-2", [("user", "b")])]
    out = tt.parse_text_transcript(raw="User: hi", default_id_stem="k")
    assert [list(s) for s in out] == [["session_id", "session_date", "turns"]]


@pytest.mark.parametrize(
    "raw",
    ["", "   \n\t\n", "---\n## Title\n***\n## Another", "ChatGPT: hi\nSomebody: x",
     "User 1: hi", "no speakers here at all"],
)
def test_no_recognizable_turns_raises(raw):
    with pytest.raises(ValueError) as err:
        tt.parse_text_transcript(raw)
    assert str(err.value) == NO_SESSIONS


@pytest.mark.parametrize("raw", [b"User: hi", None, 5, ["User: hi"]])
def test_non_text_is_refused(raw):
    with pytest.raises(TypeError):
        tt.parse_text_transcript(raw)


@pytest.mark.parametrize(
    "chunk, date",
    [
        ("User: on 2024-05-01 we met", "2024-05-01"),
        ("Title 2023-01-02\nUser: 2024-05-01", "2023-01-02"),
        ("x" * 490 + " 2024-05-01\nUser: a", None),
        ("x" * 489 + " 2024-05-01\nUser: a", "2024-05-01"),
        ("2024-05-01T10:00\nUser: a", None),
        ("2024-05-01_x\nUser: a", None),
        ("a2024-05-01\nUser: a", None),
        ("2024-13-39 User: a", "2024-13-39"),
        ("1999-05-01 2100-01-01\nUser: a", None),
        ("(2024-05-01)\nUser: a", "2024-05-01"),
        ("é" * 489 + " 2024-05-01\nUser: a", "2024-05-01"),
        ("20\u0662\u0664-05-01 User: a", "20\u0662\u0664-05-01"),
        # the characters counted are those of the text as given, line breaks included
        ("x\r\n" * 164 + "2024-05-01 User: a", None),
        ("x\r\n" * 163 + "2024-05-01 User: a", "2024-05-01"),
    ],
)
def test_chunk_dates(chunk, date):
    turns, found = tt._extract_turns(chunk)
    assert found == date
    assert found == (m.group(1) if (m := tt._DATE_RE.search(chunk[:500])) else None)


def test_a_chunk_without_date_does_not_inherit_one():
    out, today = parsed_with_today("User: 2024-05-01\n---\nUser: no date")
    assert [s["session_date"] for s in out] == ["2024-05-01", today]


def test_constants_and_private_steps():
    assert tt._USER_ROLES == {"user", "you", "human", "me", "q"}
    assert tt._ASSISTANT_ROLES == {"assistant", "ai", "gpt", "claude", "bot", "a"}
    assert tt._SYSTEM_ROLES == {"system"}
    assert [tt._resolve_role(w) for w in [" User ", "Q", "CLAUDE", "system", "chatgpt", "user 1", ""]] == [
        "user", "user", "assistant", "system", None, None, None]
    assert tt._resolve_role(who="AI") == "assistant"
    assert tt._split_sessions(raw="\n\n## A\n\nUser: x\n\n---\n\n") == ["## A\n\nUser: x"]
    assert tt._extract_turns(chunk="nothing") == ([], None)


# Lines built to probe the four patterns: speaker words with hashes, asterisks, spaces, digits
# and both colons; rules and headings with Unicode white space.
PROBES = [
    "User: hi", "user:hi", "  **Assistant:** hello", "**Assistant**: hello", "### System: be brief",
    "Q: why?", "A: because", "Human\uff1a hi", "User 1: hi", "Note: x", "> User: hi", "- User: hi",
    "####### User: x", "###### User: x", "# # User: x", "***User: x", "User***: x", "User **: x",
    "User :  ** x", "U" + "s" * 29 + "r: x", "U" + "s" * 30 + "r: x", "a b c: d", "A-I: x", "AI : : x",
    "**Q**\uff1a  **x", "\u3000##\u3000User: x", "Bot\u00a0: x", "1User: x", "\u00c9mile: x",
    "ai:", "ai: ***", "ME:\t x \t", "YOU*: x", "you**:**x", "A: B: C",
    "---", " *** ", "------", "- - -", "___", "--", "-*-", "\u2003---\u2003", "***  x",
    "## Title", "##", "## ", "##\u3000x", "### x", "#Title", "## a:b", "## a\uff1ab", " ## x", "##x",
]


def random_lines(n, seed=7):
    rnd = random.Random(seed)
    pieces = ["User", "user", "ai", "A", "Q", "me", "Bot", "system", "x", " ", "  ", "*", "**", "#", "##",
              ":", "\uff1a", "\t", "\u3000", "-", "---", "_", "1", "\x1f", "\u00e9", "Human", "2024-05-01"]
    return ["".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 7))) for _ in range(n)]


@pytest.mark.parametrize("lines", [PROBES, random_lines(3000)], ids=["probes", "random"])
def test_hand_matchers_agree_with_the_module_patterns(lines):
    for line in lines:
        m = tt._SPEAKER_RE.match(line)
        role = tt._resolve_role(m.group("who")) if m else None
        rest = m.group("rest").strip() if m else ""
        expected = [{"role": role, "content": rest}] if role and rest else []
        assert tt._extract_turns(line)[0] == expected, line

        cut = bool(tt._HRULE_RE.match(line) or tt._TOPHEAD_RE.match(line))
        chunks = tt._split_sessions("before\n" + line + "\nafter")
        if not cut:
            assert chunks == ["\n".join(["before", line, "after"]).strip()], line
        elif tt._TOPHEAD_RE.match(line):
            assert chunks == ["before", (line + "\nafter").strip()], line
        else:
            assert chunks == ["before", "after"], line

        date = tt._DATE_RE.search(line)
        assert tt._extract_turns(line)[1] == (date.group(1) if date else None), line


@pytest.mark.parametrize(
    "text",
    [
        "caf\u00e9",
        "\u0100 and \u00e9",
        " ".join(["\u4e2d\u6587"] * 3),
        "\U0001F600 astral",
        "lone \ud83d and \ude00 surrogates",
        "\ud83d\ude00 two lone surrogates stay two",
        "long " * 20000 + "\U0001F600",
    ],
)
def test_non_ascii_texts_come_back_whole(text):
    # The transcript as a whole is stored at the width of its widest character.
    raw = f"User: {text}\nAssistant: plain\n\U0001F44D"
    assert sessions(raw) == [("chat", [("user", text), ("assistant", "plain\n\U0001F44D")])]
    assert tt._split_sessions(raw) == [raw]


# Turn texts are decoded from the transcript's UTF-8 (the transcript stored at any width): each
# comes out at its own narrowest width with the host's ASCII mark, and a single Latin-1
# character as the host's shared str of it.
@pytest.mark.parametrize(
    "text",
    ["x", "\u00e9", "\u0100", "plain", "caf\u00e9", "\u4e2d", "\U0001F600", "\ud83d", "a\ud83d",
     "line one\nline \u00e9 two"],
    ids=range(10),
)
@pytest.mark.parametrize("other", ["", "\u00ff", "\U0001F44D"], ids=["ascii", "latin1", "astral"])
def test_turn_texts_take_the_hosts_narrowest_form(text, other):
    raw = f"User: {text}\nAssistant: {other or 'o'}"
    [session] = tt.parse_text_transcript(raw)
    content = session["turns"][0]["content"]
    assert content == text
    assert content.isascii() == text.isascii()
    assert sys.getsizeof(content) == sys.getsizeof(text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass"))
    if len(text) == 1 and ord(text) < 0x100:
        assert content is chr(ord(text))
