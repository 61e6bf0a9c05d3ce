"""Stand-in for a decider model when no endpoint is configured: a deterministic choice of evidence.

It answers the "decider" prompt (the question, the evidence accepted so far and the numbered new
evidence lines) with the JSON object the prompt asks for. A line is accepted when it shares the
most words of the question with it (at least half as many as the best line, at least one, three
lines at most). In the first round, when something was accepted, it proposes one follow-up query:
the title of the best line, which finds the episodes around it; later rounds propose none, so the
search stops. It understands nothing; the same prompt always gets the same reply.
"""

from __future__ import annotations

import json
import re

_BLOCK = re.compile(r"<(question|core_so_far|evidence)>\n(.*?)\n</\1>", re.S)
_LINE = re.compile(r"^  (\d+): (.*?) - (.*)$")
_MAX_SUB = re.compile(r"at most (\d+) short follow-up quer")
_WORD = re.compile(r"\w+")
_STOP = frozenset(
    "about after all also and any are been but can did does for from had has have her him his how "
    "into its not now our she that the their them then there they this was were what when where "
    "which who why will with you your".split()
)
_MAX_ACCEPTED = 3


def handles(prompt: str) -> bool:
    """True for a rendered "decider" prompt."""
    return {name for name, _ in _BLOCK.findall(prompt)} == {"question", "core_so_far", "evidence"}


def respond(prompt: str) -> str:
    blocks = dict(_BLOCK.findall(prompt))
    wanted = _words(blocks["question"])
    scored = []
    for line in blocks["evidence"].splitlines():
        match = _LINE.match(line)
        if match:
            index, who, text = int(match.group(1)), match.group(2), match.group(3)
            scored.append((len(wanted & _words(f"{who} {text}")), index, who))
    best = max((score for score, _, _ in scored), default=0)
    accepted = sorted(
        (s for s in scored if s[0] >= 1 and 2 * s[0] >= best), key=lambda s: (-s[0], s[1])
    )[:_MAX_ACCEPTED]
    limit = _MAX_SUB.search(prompt)
    first_round = blocks["core_so_far"].strip() == "(none)"
    follow_up = []
    if accepted and first_round and limit and int(limit.group(1)) > 0 and accepted[0][2]:
        follow_up = [accepted[0][2]]
    return json.dumps({"core": [index for _, index, _ in accepted], "next_queries": follow_up})


def _words(text: str) -> set[str]:
    return {w for w in _WORD.findall(text.lower()) if len(w) >= 3 and w not in _STOP}
