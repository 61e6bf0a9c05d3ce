"""Stand-in for the Chinese case rerank template (korvel_algo.rank.prompts.zh.case)."""

CASE_RERANK_PROMPT_ZH = """\
按照对查询的帮助程度给下面的候选项排序。候选项是过往的智能体案例（任务、做法、关键经验）。

<query>
{query}
</query>

<candidates>
{candidates}
</candidates>

给出有用候选项的编号，最有用的排在前面，没有帮助的不要列出。

只回复一个 JSON 对象，不要输出其他内容：
{{"ranking": [2, 0], "reason": "<一句话>"}}
"""
