"""Stand-in for korvel_algo.boundary.chat: the prompts that the chat boundary detector reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.boundary.prompts.en.chat import BATCH_BOUNDARY_DETECT_PROMPT_EN, STEP_BOUNDARY_DETECT_PROMPT_EN

__all__ = ["BATCH_BOUNDARY_DETECT_PROMPT_EN", "STEP_BOUNDARY_DETECT_PROMPT_EN"]
