"""Stand-in for the English rerank templates (korvel_algo.rank.prompts.en)."""
