"""Stand-in answers of the offline responder to the agent-memory prompts: a case written from an agent trajectory, and a cluster chosen by shared words.

Like the rest of the offline responder it understands nothing: the case is extracted from the
trajectory's lines (the first request, the tools called, the final answer and its last statement), and a new item joins
the listed cluster whose previews share the most words with it, or none.
"""

from __future__ import annotations

import json
import re

_TRAJECTORY = re.compile(r"<agent_trajectory>\n?(.*?)\n?</agent_trajectory>", re.S)
_ITEM = re.compile(r"<item>\n?(.*?)\n?</item>", re.S)
_CLUSTERS = re.compile(r"<clusters>\n?(.*?)\n?</clusters>", re.S)
_LINE = re.compile(r"^\[\d+\] (\w+)\(([^)]*)\):\s?(.*)$")
_CALL = re.compile(r"^\s+-> call ([^(]+)\(")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+")
_WORD = re.compile(r"\w{3,}")
_FAILURE = re.compile(r"\b(error|failed|failure|exception|not found)\b", re.I)

_MAX_INTENT_CHARS = 200
# Least share of words (of both sides together) that an item must have in common with a cluster to join it.
_JOIN_OVERLAP = 0.3


def answer(prompt: str) -> str | None:
    """The reply to an agent-memory prompt, or None for any other prompt."""
    trajectory = _TRAJECTORY.search(prompt)
    if trajectory:
        return json.dumps(_case(trajectory.group(1)), ensure_ascii=False)
    item, clusters = _ITEM.search(prompt), _CLUSTERS.search(prompt)
    if item and clusters and '"cluster_id"' in prompt:
        return json.dumps({"cluster_id": _closest(item.group(1), clusters.group(1)), "reason": "shared words"})
    return None


def _case(trajectory: str) -> dict:
    requests, calls, answers, results = [], [], [], []
    for line in trajectory.splitlines():
        call = _CALL.match(line)
        if call:
            name = call.group(1).strip()
            if not calls or calls[-1] != name:
                calls.append(name)
            continue
        match = _LINE.match(line)
        if not match:
            continue
        role, text = match.group(1), match.group(3).strip()
        if role == "user" and text:
            requests.append(text)
        elif role == "assistant" and text:
            answers.append(text)
        elif role == "tool":
            results.append(text)
    intent = _cut(requests[0]) if requests else ""
    sentences = _SENTENCE_END.split(answers[-1].strip()) if answers else []
    final = sentences[0] if sentences else ""
    statements = [s for s in sentences if not s.endswith("?")]
    approach = ("Called " + ", then ".join(calls) + "." if calls else "Answered without tools.") + (f" {final}" if final else "")
    failed = any(_FAILURE.search(r) for r in results)
    score = 0.9 if final and not failed else 0.6 if final else 0.3
    return {"task_intent": intent, "approach": approach, "key_insight": statements[-1] if statements else "",
            "quality_score": score}


def _closest(item: str, listing: str) -> str:
    words = set(_WORD.findall(item.lower()))
    best, best_share = "new", _JOIN_OVERLAP
    for line in listing.splitlines():
        cluster_id, _, previews = line.partition(": ")
        theirs = set(_WORD.findall(previews.lower()))
        share = len(words & theirs) / len(words | theirs) if words | theirs else 0.0
        if share >= best_share:
            best, best_share = cluster_id.strip(), share
    return best


def _cut(text: str) -> str:
    return text if len(text) <= _MAX_INTENT_CHARS else text[:_MAX_INTENT_CHARS].rsplit(" ", 1)[0]
