"""Stand-in for the knowledge layer's errors (korvel_core.knowledge.errors)."""

from __future__ import annotations

__all__ = ["LLMServiceError", "MultimodalNotEnabledError", "UnsupportedModalityError"]


class MultimodalNotEnabledError(Exception):
    """Multimodal input arrived but the parser stack cannot be used."""


class UnsupportedModalityError(Exception):
    """A content item that cannot become a file for the parser."""


class LLMServiceError(Exception):
    """The model service behind the parser failed."""
