"""Stand-in for the English cluster-assignment template (korvel_algo.clustering.prompts.en.cluster)."""

CLUSTER_LLM_ASSIGN_PROMPT = """\
Decide which existing cluster the new item belongs to. Items of one cluster deal with the same kind of
task or topic.

<item>
{item}
</item>

<clusters>
{clusters}
</clusters>

Answer the id of the best cluster, or "new" when none of them fits.

Reply with exactly one JSON object and nothing else:
{{"cluster_id": "new", "reason": "<one sentence>"}}
"""
