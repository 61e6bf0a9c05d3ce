"""Stand-in for the English audio template (korvel_algo.parser.prompts.en.audio)."""

PROMPT_FOR_AUDIO = """\
Transcribe the attached recording word for word. When several people speak, start each turn on a new
line with the speaker's name if it is said, else "Speaker 1", "Speaker 2" and so on. Note other sounds
that matter in square brackets."""
