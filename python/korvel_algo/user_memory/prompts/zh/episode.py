"""Stand-in for the Chinese episode templates (korvel_algo.user_memory.prompts.zh.episode)."""

DEFAULT_CUSTOM_INSTRUCTIONS = """\
- 使用对话所用的语言书写。
- 人名、日期、地点、数字和决定须与原话完全一致。
- 省略问候、寒暄和口头禅。"""

EPISODE_GENERATION_PROMPT = """\
你的任务是把一段对话整理成一个情节：用第三人称简短、客观地叙述发生了什么，便于日后回忆和检索。

对话开始于 {conversation_start_time}。

<conversation>
{conversation}
</conversation>

撰写情节时：
- 按发生顺序说明谁说了什么、做了什么，并写出每位说话人的名字。
- 尽可能根据开始时间换算相对时间（如"明天"、"上周"）。
- 不要添加对话中没有的内容。
{custom_instructions}

只回复一个 JSON 对象，不要输出其他内容：
{{"title": "<不超过十个词的标题>", "content": "<情节叙述>"}}
"""

USER_EPISODE_GENERATION_PROMPT = """\
你的任务是把一段对话整理成以参与者 {user_name} 为视角的情节：{user_name} 说了什么、做了什么、
问了什么、决定了什么、了解到什么，以及别人告诉了 {user_name} 什么。

对话开始于 {conversation_start_time}。

<conversation>
{conversation}
</conversation>

撰写情节时：
- 以 {user_name} 为中心；其他人只在与 {user_name} 相关时提及。
- 保持事件顺序，尽可能根据开始时间换算相对时间。
- 不要添加对话中没有的内容。
{custom_instructions}

只回复一个 JSON 对象，不要输出其他内容：
{{"title": "<不超过十个词的标题>", "content": "<情节叙述>"}}
"""
