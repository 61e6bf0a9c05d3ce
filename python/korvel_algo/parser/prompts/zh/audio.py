"""Stand-in for the Chinese audio template (korvel_algo.parser.prompts.zh.audio)."""

PROMPT_FOR_AUDIO = """\
逐字转写附带的录音。多人说话时，每一轮另起一行，若录音中提到说话人的名字就写名字，否则写"说话人1"、
"说话人2"等。重要的其他声音写在方括号中。"""
