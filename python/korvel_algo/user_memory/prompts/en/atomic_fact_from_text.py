"""Stand-in for the English text-to-facts template (korvel_algo.user_memory.prompts.en.atomic_fact_from_text)."""

ATOMIC_FACT_FROM_TEXT_PROMPT_EN = """\
Split the text below into atomic facts: short, self-contained statements that each hold exactly one
piece of information and stay true when read alone.

<text>
{text}
</text>

Rules:
- Replace pronouns with the names or things they refer to.
- Keep numbers, dates and names exactly as written.
- Do not add facts that the text does not state.

Reply with exactly one JSON object and nothing else:
{{"atomic_facts": ["<one fact>", "<another fact>"]}}
"""
