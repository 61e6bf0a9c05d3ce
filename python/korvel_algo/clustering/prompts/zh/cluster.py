"""Stand-in for the Chinese cluster-assignment template (korvel_algo.clustering.prompts.zh.cluster)."""

CLUSTER_LLM_ASSIGN_PROMPT = """\
判断新条目属于哪个已有的簇。同一簇中的条目处理同类任务或话题。

<item>
{item}
</item>

<clusters>
{clusters}
</clusters>

给出最合适的簇的 id；都不合适时回答 "new"。

只回复一个 JSON 对象，不要输出其他内容：
{{"cluster_id": "new", "reason": "<一句话>"}}
"""
