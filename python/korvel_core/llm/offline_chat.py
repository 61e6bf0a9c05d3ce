"""Stand-in for a chat model when no endpoint is configured: a deterministic, extractive responder.

It understands nothing and invents nothing. It reads two things from the prompt:

- the material: the text inside the first XML-style block of the prompt (``<conversation>...
  </conversation>``, ``<text>...</text>``, ...), or the user text when there is no such block;
- the reply shape: the JSON object that the prompt shows after the words "JSON object" (or the
  Chinese templates' "JSON 对象"), if any.

With a reply shape it answers one JSON object with exactly those keys, filled from the material:
title-like keys get the first words of the material, id keys ("cluster_id") keep the value shown
(so a choice falls on the prompt's own default, such as "new"), other text keys an extractive narrative of
its lines ("Alice said: ..."), list keys of facts or statements get its sentences, lists of
boundaries, ids, indices or scores stay empty, numbers and booleans keep the values shown. Without
a reply shape it answers the first sentences of the material. The same prompt always gets the
same reply, so examples and tests run end to end with no network.
"""

from __future__ import annotations

import json
import re

from korvel_core.llm import offline_agent, offline_decider

_BLOCK = re.compile(r"<([A-Za-z_][\w-]*)>\n?(.*?)\n?</\1>", re.S)
_SHAPE_MARK = re.compile(r"JSON (?:object|对象)", re.I)
_SPEAKER_LINE = re.compile(r"^\s*(?:\[[^\]]*\]\s*)?([^:\n]{1,40}):\s+(.+)$")
_SENTENCE_END = re.compile(r"(?<=[.!?。！？])\s+")
_TITLE_KEYS = ("title", "subject", "name", "label", "topic")
_SENTENCE_LIST_KEYS = ("fact", "statement", "sentence", "point", "item", "evidence", "observation")

_MAX_NARRATIVE_CHARS = 1500
_MAX_SENTENCES = 12
_TITLE_WORDS = 8


def respond(system: str, user: str, max_tokens: int) -> str:
    prompt = f"{system}\n{user}" if system else user
    if offline_decider.handles(prompt):
        return offline_decider.respond(prompt)
    if (dedicated := offline_agent.answer(prompt)) is not None:
        return dedicated
    material = _material(prompt, user)
    shape = _reply_shape(prompt)
    if shape is None:
        return _cap(" ".join(_sentences(material)[:3]), max_tokens)
    return json.dumps(_fill(shape, material), ensure_ascii=False)


def _material(prompt: str, user: str) -> str:
    blocks = [body for _, body in _BLOCK.findall(prompt) if body.strip()]
    return "\n".join(blocks) if blocks else user


def _reply_shape(prompt: str) -> dict | None:
    marks = list(_SHAPE_MARK.finditer(prompt))
    if not marks:
        return None
    start = prompt.find("{", marks[-1].end())
    if start < 0:
        return None
    try:
        shape, _ = json.JSONDecoder().raw_decode(prompt[start:])
    except ValueError:
        return None
    return shape if isinstance(shape, dict) else None


def _lines(material: str) -> list[tuple[str, str]]:
    out = []
    for line in material.splitlines():
        line = line.strip()
        if not line:
            continue
        match = _SPEAKER_LINE.match(line)
        out.append((match.group(1).strip(), match.group(2).strip()) if match else ("", line))
    return out


def _sentences(material: str) -> list[str]:
    sentences = []
    for speaker, text in _lines(material):
        for piece in _SENTENCE_END.split(text):
            piece = piece.strip()
            if piece:
                sentences.append(f"{speaker}: {piece}" if speaker else piece)
    return sentences


def _title(material: str) -> str:
    for _, text in _lines(material):
        words = text.split()
        if words:
            return " ".join(words[:_TITLE_WORDS]).rstrip(".,;:!?")
    return "Conversation"


def _narrative(material: str) -> str:
    parts = []
    for speaker, text in _lines(material):
        text = text if text[-1:] in ".!?。！？" else text + "."
        parts.append(f"{speaker} said: {text}" if speaker else text)
    return _cap(" ".join(parts), None)


def _cap(text: str, max_tokens: int | None) -> str:
    limit = _MAX_NARRATIVE_CHARS if not max_tokens or max_tokens <= 0 else min(_MAX_NARRATIVE_CHARS, 4 * max_tokens)
    return text if len(text) <= limit else text[:limit].rsplit(" ", 1)[0]


def _fill(shape: dict, material: str) -> dict:
    out = {}
    for key, example in shape.items():
        lowered = key.lower()
        if isinstance(example, bool) or isinstance(example, (int, float)) or example is None:
            out[key] = example
        elif isinstance(example, str) and (lowered == "id" or lowered.endswith("_id")):
            out[key] = example
        elif isinstance(example, str):
            out[key] = _title(material) if any(k in lowered for k in _TITLE_KEYS) else _narrative(material)
        elif isinstance(example, list):
            wants_sentences = any(k in lowered for k in _SENTENCE_LIST_KEYS)
            strings = all(isinstance(e, str) for e in example)
            out[key] = _sentences(material)[:_MAX_SENTENCES] if wants_sentences and strings else []
        elif isinstance(example, dict):
            out[key] = _fill(example, material)
        else:
            out[key] = example
    return out
