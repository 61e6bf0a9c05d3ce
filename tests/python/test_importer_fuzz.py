"""Hostile mutations of small valid inputs for the three importers, in a bounded loop with a fixed
seed: each import returns sessions or raises one of the importers' documented errors, and never
takes the process down."""

import copy
import json
import random
from pathlib import Path

import pytest

from korvel_core.sources import flat_archive, text_transcript, tree_archive

FIXTURES = Path(__file__).parent / "fixtures"
ROUNDS = 300

# What the importers raise for input they refuse (json.JSONDecodeError and UnicodeDecodeError
# are ValueErrors; RecursionError comes from nesting deeper than the JSON reader follows).
DOCUMENTED = (ValueError, TypeError, AttributeError, OverflowError, RecursionError)

ODD_VALUES = [None, True, 0, -1, 1.5, 1e308, 2 ** 70, -2 ** 70, "", "x", "\ud83d", "\0", [], {}, [[]],
              {"": None}, "2024-13-45T99:99:99Z", "9" * 40]


def nodes(value, path=()):
    """Every (path, value) in a JSON value, containers included."""
    yield path, value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from nodes(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from nodes(v, path + (i,))


def replace_at(doc, path, new):
    if not path:
        return new
    parent = doc
    for key in path[:-1]:
        parent = parent[key]
    parent[path[-1]] = new
    return doc


def mutate_structure(doc, rng):
    """A copy of `doc` with one to three of: a value of the wrong type, a nesting, a removed or
    repeated entry, or a reference moved to another node (cycles in a tree included)."""
    doc = copy.deepcopy(doc)
    for _ in range(rng.randint(1, 3)):
        path, value = rng.choice(list(nodes(doc)))
        action = rng.randrange(5)
        if action == 0:
            doc = replace_at(doc, path, copy.deepcopy(rng.choice(ODD_VALUES)))
        elif action == 1:
            nested = value
            for _ in range(rng.choice([1, 3, 40])):
                nested = [nested] if rng.random() < 0.5 else {"x": nested}
            doc = replace_at(doc, path, nested)
        elif action == 2 and isinstance(value, dict) and value:
            del value[rng.choice(list(value))]
        elif action == 2 and isinstance(value, list) and value:
            value.insert(rng.randrange(len(value) + 1), copy.deepcopy(rng.choice(value)))
        elif action == 3 and isinstance(value, str):
            ids = [k for _, v in nodes(doc) if isinstance(v, dict) for k in v if isinstance(k, str)]
            doc = replace_at(doc, path, rng.choice(ids or [value]))
        else:
            doc = replace_at(doc, path, copy.deepcopy(rng.choice(ODD_VALUES)))
    return doc


def mutate_bytes(raw, rng):
    """`raw` with bytes changed, cut short, or a random run inserted."""
    data = bytearray(raw)
    action = rng.randrange(3)
    if action == 0:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif action == 1:
        del data[rng.randrange(len(data)):]
    else:
        at = rng.randrange(len(data) + 1)
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def archive_inputs(fixture, seed):
    raw = (FIXTURES / fixture).read_bytes()
    doc = json.loads(raw)
    rng = random.Random(seed)
    deep = b"[" * 100000 + b"]" * 100000
    yield deep
    yield b'{"mapping": ' * 5000 + b"{}" + b"}" * 5000
    for n in range(ROUNDS):
        if n % 2:
            yield mutate_bytes(raw, rng)
        else:
            text = json.dumps(mutate_structure(doc, rng), ensure_ascii=rng.random() < 0.5)
            yield text if n % 4 else text.encode("utf-8", "surrogatepass")


def transcript_inputs(seed):
    raw = (FIXTURES / "transcript_chunks.md").read_text()
    lines = raw.splitlines(keepends=True)
    markers = ["**User:** ", "User: ", "A: ", "Q:", "---\n", "```\n", "## 2024-02-30\n", "# \n", "*** \n",
               "Human\uff1a ", "\ud800", "\0", "\r", "\u2028", "**", ":" * 50, "\t" * 20]
    rng = random.Random(seed)
    yield ""
    yield "User: " * 20000
    yield "```\n" * 5001
    for n in range(ROUNDS):
        if n % 2:
            yield mutate_bytes(raw.encode(), rng).decode("utf-8", "surrogateescape")
        else:
            out = list(lines)
            for _ in range(rng.randint(1, 6)):
                at = rng.randrange(len(out) + 1)
                choice = rng.randrange(3)
                if choice == 0:
                    out.insert(at, rng.choice(markers) + rng.choice(["", "hi", "x" * 300]) + "\n")
                elif choice == 1 and out:
                    out.insert(at, rng.choice(out) * rng.choice([1, 2, 50]))
                elif out:
                    del out[rng.randrange(len(out))]
            yield "".join(out)


def outcome(parse, raw):
    try:
        sessions = parse(raw)
    except DOCUMENTED:
        return
    assert isinstance(sessions, list)
    for s in sessions:
        assert set(s) == {"session_id", "session_date", "turns"}
        assert all(set(t) == {"role", "content"} for t in s["turns"])


@pytest.mark.parametrize("parse, fixture", [
    (tree_archive.parse_tree_archive, "tree_archive_branched.json"),
    (flat_archive.parse_flat_archive, "flat_archive_mixed.json"),
], ids=["tree", "flat"])
def test_archive_importers_survive_mutated_archives(parse, fixture):
    for raw in archive_inputs(fixture, seed=9):
        outcome(parse, raw)


def test_transcript_importer_survives_mutated_transcripts():
    for raw in transcript_inputs(seed=9):
        outcome(text_transcript.parse_text_transcript, raw)
