"""Stand-in for korvel_algo.parser.audio: the prompts that the audio parser reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.parser.prompts.en.audio import PROMPT_FOR_AUDIO

__all__ = ["PROMPT_FOR_AUDIO"]
