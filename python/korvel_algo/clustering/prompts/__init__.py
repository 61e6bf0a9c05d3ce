"""Stand-in for the clustering prompt templates (korvel_algo.clustering.prompts)."""
