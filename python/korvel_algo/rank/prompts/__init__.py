"""Stand-in for the rerank prompt templates (korvel_algo.rank.prompts)."""
