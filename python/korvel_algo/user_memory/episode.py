"""Stand-in for korvel_algo.user_memory.episode: the prompts that the episode writer reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.user_memory.prompts.en.episode import EPISODE_GENERATION_PROMPT, USER_EPISODE_GENERATION_PROMPT

__all__ = ["EPISODE_GENERATION_PROMPT", "USER_EPISODE_GENERATION_PROMPT"]
