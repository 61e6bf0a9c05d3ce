"""Stand-in for korvel_algo.clustering.algorithm: the prompts that clustering by model reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.clustering.prompts.en.cluster import CLUSTER_LLM_ASSIGN_PROMPT

__all__ = ["CLUSTER_LLM_ASSIGN_PROMPT"]
