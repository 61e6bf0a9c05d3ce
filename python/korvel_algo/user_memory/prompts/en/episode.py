"""Stand-in for the English episode templates (korvel_algo.user_memory.prompts.en.episode)."""

DEFAULT_CUSTOM_INSTRUCTIONS = """\
- Write in the language of the conversation.
- Keep names, dates, places, numbers and decisions exactly as they were said.
- Leave out greetings, small talk and filler."""

EPISODE_GENERATION_PROMPT = """\
You turn one segment of a conversation into an episode: a short, factual narrative of what happened,
written in the third person so that it can be remembered and searched later.

The conversation started at {conversation_start_time}.

<conversation>
{conversation}
</conversation>

Write the episode:
- Tell who said or did what, in the order it happened, naming every speaker.
- Resolve relative times ("tomorrow", "last week") against the start time when you can.
- Do not add anything that the conversation does not say.
{custom_instructions}

Reply with exactly one JSON object and nothing else:
{{"title": "<a title of at most ten words>", "content": "<the episode narrative>"}}
"""

USER_EPISODE_GENERATION_PROMPT = """\
You turn one segment of a conversation into an episode told from the point of view of one participant,
{user_name}: what they said, did, asked, decided or learnt, and what others told them.

The conversation started at {conversation_start_time}.

<conversation>
{conversation}
</conversation>

Write the episode:
- Put {user_name} at the centre; mention others only as far as they matter to {user_name}.
- Keep the order of events and resolve relative times against the start time when you can.
- Do not add anything that the conversation does not say.
{custom_instructions}

Reply with exactly one JSON object and nothing else:
{{"title": "<a title of at most ten words>", "content": "<the episode narrative>"}}
"""
