"""Stand-in for korvel_algo.user_memory.profile: the prompts that the profile extractor reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.user_memory.prompts.en.profile import PROFILE_INITIAL_EXTRACTION_PROMPT, PROFILE_UPDATE_PROMPT, PROFILE_COMPACT_PROMPT

__all__ = ["PROFILE_INITIAL_EXTRACTION_PROMPT", "PROFILE_UPDATE_PROMPT", "PROFILE_COMPACT_PROMPT"]
