"""korvel_core: persistent memory for AI assistants and agents (C++ extension modules)."""
