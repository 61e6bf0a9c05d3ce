"""Importers of outside chat histories: two JSON archive layouts and markdown transcripts."""
