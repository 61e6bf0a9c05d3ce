"""Stand-in for the Chinese atomic-fact template (korvel_algo.user_memory.prompts.zh.atomic_fact)."""

ATOMIC_FACT_PROMPT = """\
把下面的对话拆分成原子事实：每条都是简短、独立的陈述，只包含一项信息（谁、什么、何时、何地），
脱离其余对话也能成立。

对话开始于 {conversation_start_time}。

<conversation>
{conversation}
</conversation>

规则：
- 每条事实都要写出人名，不要只写"他"、"她"或"他们"。
- 若开始时间允许，把相对时间换算成日期。
- 跳过问候和没有信息量的语句。

只回复一个 JSON 对象，不要输出其他内容：
{{"atomic_facts": ["<一条事实>", "<另一条事实>"]}}
"""
