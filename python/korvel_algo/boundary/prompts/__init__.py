"""Stand-in for the boundary detector's prompt templates (korvel_algo.boundary.prompts)."""
