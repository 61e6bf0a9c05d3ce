"""Stand-in for the English skill rerank template (korvel_algo.rank.prompts.en.skill)."""

SKILL_RERANK_PROMPT_EN = """\
Rank the candidates below by how much they help with the query. The candidates are agent skills (name, description, steps).

<query>
{query}
</query>

<candidates>
{candidates}
</candidates>

Give the numbers of the useful candidates, the most useful first, and leave out those that do not help.

Reply with exactly one JSON object and nothing else:
{{"ranking": [2, 0], "reason": "<one sentence>"}}
"""
