"""Stand-in for the English profile templates (korvel_algo.user_memory.prompts.en.profile)."""

PROFILE_INITIAL_EXTRACTION_PROMPT = """\
Build a first profile of {user_name} from the conversation below: stable facts about the person
(occupation, places, family, preferences, habits, goals, skills), each with the words that support it.

<conversation>
{conversation}
</conversation>

Only record what the conversation states or plainly implies about {user_name}; leave out passing moods.

Reply with exactly one JSON object and nothing else:
{{"profile_items": [{{"category": "<occupation, preference, ...>", "value": "<the fact>", "evidence": "<supporting words>"}}]}}
"""

PROFILE_UPDATE_PROMPT = """\
Update the profile of {user_name} with what the new conversation tells.

<current_profile>
{current_profile}
</current_profile>

<conversation>
{conversation}
</conversation>

Add new facts, correct facts that the conversation contradicts, and keep every other item unchanged.

Reply with exactly one JSON object and nothing else:
{{"profile_items": [{{"category": "<category>", "value": "<the fact>", "evidence": "<supporting words>"}}]}}
"""

PROFILE_COMPACT_PROMPT = """\
The profile below has grown too long. Merge duplicates, drop items that later items supersede, and
keep at most {max_items} items, the most useful first.

<profile>
{profile}
</profile>

Reply with exactly one JSON object and nothing else:
{{"profile_items": [{{"category": "<category>", "value": "<the fact>", "evidence": "<supporting words>"}}]}}
"""
