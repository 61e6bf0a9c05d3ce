"""Chat clients for the algorithm library's operators: text, native and multimodal."""

import logging
from collections.abc import Coroutine, Mapping, Sequence
from typing import Any, Protocol

from korvel_algo.llm import LLMConfig as LLMConfig
from korvel_algo.llm import LLMError as LLMError
from korvel_algo.llm import build_client as build_client
from korvel_algo.llm.protocols import LLMClient as LLMClient
from korvel_algo.llm.types import ChatResponse as ChatResponse
from korvel_algo.llm.types import VantelChatMessage as VantelChatMessage
from korvel_core.llm import chat_text as chat_text

# The logger "korvel_core.korvel_algo.llm", which warns about replies that did not end normally.
log: logging.Logger

class ProviderLLMClient:
    """Chat client over the package's blocking chat_text, run on a worker thread."""

    model: str
    def __init__(self, model: str = "gpt-4o-mini") -> None: ...
    def chat(
        self,
        messages: Sequence[VantelChatMessage],
        *,
        model: str | None = None,
        temperature: float | None = None,
        max_tokens: int | None = None,
        response_format: type | None = None,
        **kwargs: Any,
    ) -> Coroutine[Any, Any, ChatResponse]:
        """One chat turn; the reply is validated into `response_format` when one is given."""

class LoggingLLMClient:
    """Outermost layer of a native client: warns about replies that did not end normally."""

    def __init__(self, inner: LLMClient) -> None: ...
    def chat(self, messages: Sequence[VantelChatMessage], **kwargs: Any) -> Coroutine[Any, Any, ChatResponse]:
        """The inner client's reply, after a warning when it did not end normally."""
    def __getattr__(self, name: str, /) -> Any: ...

class OpenAIPartsClient:
    """Rewrites document and audio data-URL parts into the OpenAI API's own part types."""

    def __init__(self, inner: LLMClient) -> None: ...
    def chat(self, messages: Sequence[VantelChatMessage], **kwargs: Any) -> Coroutine[Any, Any, ChatResponse]:
        """The inner client's reply to the messages with their parts rewritten."""
    def __getattr__(self, name: str, /) -> Any: ...

class _MultimodalFactory(Protocol):
    def __call__(self) -> LLMClient: ...
    def cache_clear(self) -> None:
        """Drops the cached client."""

def build_native_client(
    model: str,
    *,
    api_key: str | None = None,
    base_url: str | None = None,
    timeout: float = 60.0,
    extra: Mapping[str, Any] | None = None,
) -> LLMClient:
    """A client of an OpenAI-compatible API; key and URL default to OPENAI_API_KEY and KORVEL_LLM_ENDPOINT."""

def get_llm_client(model: str = "gpt-4o-mini") -> LLMClient:
    """The client that KORVEL_ALGO_CLIENT selects: a cached native one, else a ProviderLLMClient."""

# The one cached client configured by KORVEL_MULTIMODAL_MODEL, _API_KEY and _BASE_URL.
get_multimodal_llm_client: _MultimodalFactory
