"""Stand-in for the English clustering templates (korvel_algo.clustering.prompts.en)."""
