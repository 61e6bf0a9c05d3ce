"""Stand-in for the English boundary templates (korvel_algo.boundary.prompts.en.chat)."""

BATCH_BOUNDARY_DETECT_PROMPT_EN = """\
The messages below come from one conversation, numbered from 0. Find the points where the conversation
turns to a new topic or a new situation, so that each stretch between two points can be remembered as
one episode. A short digression that returns to the same topic is not a new topic.

<messages>
{messages}
</messages>

Give the number of the first message of every new stretch (never 0), in increasing order; give an empty
list when the whole conversation is one stretch.

Reply with exactly one JSON object and nothing else:
{{"boundaries": [3, 8], "reason": "<one sentence>"}}
"""

STEP_BOUNDARY_DETECT_PROMPT_EN = """\
A conversation is being cut into episodes as it goes. Decide whether the new messages still belong to
the current episode.

<current_episode>
{history}
</current_episode>

<new_messages>
{new_messages}
</new_messages>

Answer should_end true when the new messages start a new topic or situation, and should_wait true when
it is too early to tell.

Reply with exactly one JSON object and nothing else:
{{"should_end": false, "should_wait": false, "reason": "<one sentence>"}}
"""
