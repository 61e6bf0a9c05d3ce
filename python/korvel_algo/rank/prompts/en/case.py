"""Stand-in for the English case rerank template (korvel_algo.rank.prompts.en.case)."""

CASE_RERANK_PROMPT_EN = """\
Rank the candidates below by how much they help with the query. The candidates are past agent cases (task, approach, key insight).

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
