"""Stand-in for the English foresight template (korvel_algo.user_memory.prompts.en.foresight)."""

FORESIGHT_GENERATION_PROMPT = """\
Read the conversation and note what it tells about the future of {user_name}: plans, appointments,
intentions, deadlines and expectations that may matter in later conversations.

The conversation started at {conversation_start_time}.

<conversation>
{conversation}
</conversation>

For each item give what is expected, the words of the conversation that support it, and the time span
in which it holds (dates when they can be worked out, else empty).

Reply with exactly one JSON object and nothing else:
{{"foresights": [{{"content": "<what is expected>", "evidence": "<supporting words>", "start_time": "", "end_time": ""}}]}}
"""
