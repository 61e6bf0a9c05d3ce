"""Stand-in for the algorithm library's prompt tools (korvel_algo.prompts)."""
