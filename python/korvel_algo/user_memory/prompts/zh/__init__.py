"""Stand-in for the Chinese user-memory templates (korvel_algo.user_memory.prompts.zh)."""
