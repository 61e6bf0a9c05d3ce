"""Stand-in for the Chinese boundary templates (korvel_algo.boundary.prompts.zh)."""
