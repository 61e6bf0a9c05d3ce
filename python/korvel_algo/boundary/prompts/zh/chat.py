"""Stand-in for the Chinese boundary template (korvel_algo.boundary.prompts.zh.chat)."""

CHAT_BOUNDARY_DETECT_PROMPT_ZH = """\
下面的消息来自同一段对话，从 0 开始编号。找出对话转向新话题或新情境的位置，使相邻两个位置之间的每一段
都能作为一个情节记住。短暂岔开又回到原话题的，不算新话题。

<messages>
{messages}
</messages>

给出每一新段第一条消息的编号（不能是 0），按升序排列；整段对话只有一个话题时给出空列表。

只回复一个 JSON 对象，不要输出其他内容：
{{"boundaries": [3, 8], "reason": "<一句话>"}}
"""
