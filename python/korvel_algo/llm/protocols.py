"""Stand-in for the algorithm library's client protocol (korvel_algo.llm.protocols)."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from korvel_algo.llm.types import ChatResponse


@runtime_checkable
class LLMClient(Protocol):
    async def chat(self, messages: list, *, model: str | None = None, temperature: float | None = None,
                   max_tokens: int | None = None, response_format: type | None = None,
                   **kwargs: Any) -> ChatResponse: ...
