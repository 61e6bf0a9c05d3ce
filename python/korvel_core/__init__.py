"""Stand-in for the host's package file of korvel_core, persistent memory for AI assistants and agents; the compiled modules in its folders are this project's."""
