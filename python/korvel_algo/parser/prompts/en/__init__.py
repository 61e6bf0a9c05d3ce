"""Stand-in for the English parser templates (korvel_algo.parser.prompts.en)."""
