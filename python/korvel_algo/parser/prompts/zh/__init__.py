"""Stand-in for the Chinese parser templates (korvel_algo.parser.prompts.zh)."""
