"""Stand-in for the Chinese skill rerank template (korvel_algo.rank.prompts.zh.skill)."""

SKILL_RERANK_PROMPT_ZH = """\
按照对查询的帮助程度给下面的候选项排序。候选项是智能体技能（名称、说明、步骤）。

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
