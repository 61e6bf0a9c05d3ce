"""Stand-in for the English reflection templates (korvel_algo.user_memory.prompts.en.reflect)."""

REFLECT_EPISODE_PROMPT = """\
Reflect on the episode below: what does it show about the people in it, their relationships and what
matters to them? Stay close to the episode; do not speculate beyond it.

<episode>
{episode}
</episode>

Reply with exactly one JSON object and nothing else:
{{"reflection": "<a few sentences>", "insights": ["<one insight>"]}}
"""

REFLECT_EPISODE_UPDATE_PROMPT = """\
Revise the earlier reflection in the light of a new episode: keep what still holds, correct what the
new episode contradicts, and add what it newly shows.

<reflection>
{reflection}
</reflection>

<episode>
{episode}
</episode>

Reply with exactly one JSON object and nothing else:
{{"reflection": "<a few sentences>", "insights": ["<one insight>"]}}
"""
