"""Stand-in for the Chinese rerank templates (korvel_algo.rank.prompts.zh)."""
