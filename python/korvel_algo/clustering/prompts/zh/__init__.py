"""Stand-in for the Chinese clustering templates (korvel_algo.clustering.prompts.zh)."""
