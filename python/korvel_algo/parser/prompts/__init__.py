"""Stand-in for the multimodal parsers' prompt templates (korvel_algo.parser.prompts)."""
