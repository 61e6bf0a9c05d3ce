"""Stand-in for the English picture templates (korvel_algo.parser.prompts.en.image)."""

PROMPT_FOR_PICTURE = """\
Describe the picture so that someone who cannot see it can remember and search for it: what it shows,
the people, objects and places in it, any text in it (copied word for word), and its setting.
Write plain prose; do not guess names that the picture does not show."""

PROMPT_FOR_MERGE = """\
The descriptions below were written for the parts of one large picture, in reading order. Merge them
into one description of the whole picture, without repeating what several parts show.

<descriptions>
{descriptions}
</descriptions>"""
