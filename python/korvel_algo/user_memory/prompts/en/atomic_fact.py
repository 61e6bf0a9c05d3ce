"""Stand-in for the English atomic-fact template (korvel_algo.user_memory.prompts.en.atomic_fact)."""

ATOMIC_FACT_PROMPT = """\
Split the conversation below into atomic facts: short, self-contained statements that each hold exactly
one piece of information (who, what, when, where), true without the rest of the conversation.

The conversation started at {conversation_start_time}.

<conversation>
{conversation}
</conversation>

Rules:
- Name the person in every fact; never write "he", "she" or "they" without a name.
- Turn relative times into dates when the start time allows it.
- Skip greetings and statements that carry no information.

Reply with exactly one JSON object and nothing else:
{{"atomic_facts": ["<one fact>", "<another fact>"]}}
"""
