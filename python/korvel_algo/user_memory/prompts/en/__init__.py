"""Stand-in for the English user-memory templates (korvel_algo.user_memory.prompts.en)."""
