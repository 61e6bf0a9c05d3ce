"""Stand-in for the Chinese foresight template (korvel_algo.user_memory.prompts.zh.foresight)."""

FORESIGHT_GENERATION_PROMPT = """\
阅读对话，记下其中关于 {user_name} 未来的信息：计划、约定、打算、截止日期，以及之后对话中可能用到的预期。

对话开始于 {conversation_start_time}。

<conversation>
{conversation}
</conversation>

每一项请给出预期内容、对话中支持它的原话，以及它成立的时间范围（能推算出日期时写日期，否则留空）。

只回复一个 JSON 对象，不要输出其他内容：
{{"foresights": [{{"content": "<预期内容>", "evidence": "<支持的原话>", "start_time": "", "end_time": ""}}]}}
"""
