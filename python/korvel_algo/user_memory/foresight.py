"""Stand-in for korvel_algo.user_memory.foresight: the prompts that the foresight extractor reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.user_memory.prompts.en.foresight import FORESIGHT_GENERATION_PROMPT

__all__ = ["FORESIGHT_GENERATION_PROMPT"]
