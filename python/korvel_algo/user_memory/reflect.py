"""Stand-in for korvel_algo.user_memory.reflect: the prompts that the episode reflection reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.user_memory.prompts.en.reflect import REFLECT_EPISODE_PROMPT, REFLECT_EPISODE_UPDATE_PROMPT

__all__ = ["REFLECT_EPISODE_PROMPT", "REFLECT_EPISODE_UPDATE_PROMPT"]
