"""Stand-in for the user-memory operators' prompt templates (korvel_algo.user_memory.prompts)."""
