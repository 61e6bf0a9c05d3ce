"""Stand-in for korvel_algo.parser.image: the prompts that the picture parser reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.parser.prompts.en.image import PROMPT_FOR_PICTURE, PROMPT_FOR_MERGE

__all__ = ["PROMPT_FOR_PICTURE", "PROMPT_FOR_MERGE"]
