"""Stand-in for the Chinese reflection templates (korvel_algo.user_memory.prompts.zh.reflect)."""

REFLECT_EPISODE_PROMPT = """\
思考下面的情节：它反映了其中人物的哪些特点、彼此的关系以及他们看重的东西？紧扣情节，不要过度推测。

<episode>
{episode}
</episode>

只回复一个 JSON 对象，不要输出其他内容：
{{"reflection": "<几句话>", "insights": ["<一条见解>"]}}
"""

REFLECT_EPISODE_UPDATE_PROMPT = """\
结合新的情节修订先前的思考：保留仍然成立的内容，修正被新情节推翻的内容，补充新情节新揭示的内容。

<reflection>
{reflection}
</reflection>

<episode>
{episode}
</episode>

只回复一个 JSON 对象，不要输出其他内容：
{{"reflection": "<几句话>", "insights": ["<一条见解>"]}}
"""
