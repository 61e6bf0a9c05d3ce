"""Stand-in for the host's package file of korvel_core.sources: the compiled importers of two JSON archive layouts and markdown transcripts."""
