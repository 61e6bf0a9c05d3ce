"""Conversation pipelines of korvel_core: episode extraction."""
