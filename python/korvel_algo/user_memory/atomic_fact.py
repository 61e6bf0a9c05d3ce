"""Stand-in for korvel_algo.user_memory.atomic_fact: the prompts that the atomic-fact extractor reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.user_memory.prompts.en.atomic_fact import ATOMIC_FACT_PROMPT
from korvel_algo.user_memory.prompts.en.atomic_fact_from_text import ATOMIC_FACT_FROM_TEXT_PROMPT_EN

__all__ = ["ATOMIC_FACT_PROMPT", "ATOMIC_FACT_FROM_TEXT_PROMPT_EN"]
