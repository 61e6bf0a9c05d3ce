"""Stand-in for the English boundary templates (korvel_algo.boundary.prompts.en)."""
