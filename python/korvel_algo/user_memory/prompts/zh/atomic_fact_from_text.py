"""Stand-in for the Chinese text-to-facts template (korvel_algo.user_memory.prompts.zh.atomic_fact_from_text)."""

ATOMIC_FACT_FROM_TEXT_PROMPT_ZH = """\
把下面的文本拆分成原子事实：每条都是简短、独立的陈述，只包含一项信息，单独阅读时依然成立。

<text>
{text}
</text>

规则：
- 用所指的人名或事物替换代词。
- 数字、日期和名字须与原文一致。
- 不要添加文本没有陈述的事实。

只回复一个 JSON 对象，不要输出其他内容：
{{"atomic_facts": ["<一条事实>", "<另一条事实>"]}}
"""
