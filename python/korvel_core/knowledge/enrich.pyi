"""Turns the images, audio and documents of conversation turns into text with the knowledge layer's parser."""

import logging
from collections.abc import Coroutine, Iterable, MutableMapping
from pathlib import Path
from types import ModuleType
from typing import Any

from korvel_algo.llm.protocols import LLMClient
from korvel_algo.types import RawFile as RawFile

__all__: list[str]

parse: ModuleType
errors: ModuleType
log: logging.Logger

FILE_URI_MAX_BYTES_ENV: str
FILE_URI_ALLOW_DIRS_ENV: str
_DEFAULT_FILE_URI_MAX_BYTES: int
_INSTALL_HINT: str

def has_unparsed_multimodal(items: Iterable[MutableMapping[str, Any]]) -> bool:
    """True when an item of another type than "text" has no "parsed_content" yet."""

def multimodal_available() -> Any:
    """The knowledge layer's parser_available(), unchanged."""

def require_multimodal() -> None:
    """Raises MultimodalNotEnabledError when the parser stack is missing."""

def to_raw_file(item: MutableMapping[str, Any]) -> RawFile:
    """The item's RawFile: its "uri" handed on, else its "base64" payload decoded."""

def read_file_uri(uri: str, *, ext_hint: Any = None) -> tuple[bytes, str]:
    """(bytes, extension) of the local file a file URI names, inside the allowed roots and under the size cap."""

def build_raw_file(item: MutableMapping[str, Any]) -> RawFile:
    """As to_raw_file, but a file URI is read from disk through read_file_uri."""

def aenrich_content_items(items: list[MutableMapping[str, Any]], *, max_concurrency: int = 4,
                          llm: LLMClient | None = None) -> Coroutine[Any, Any, None]:
    """Parses the unparsed multimodal items, at most max_concurrency at once, writing the outcome into each."""

def enrich_content_items(items: list[MutableMapping[str, Any]], *, max_concurrency: int = 4,
                         llm: LLMClient | None = None) -> None:
    """aenrich_content_items run to completion; not from a thread running an event loop."""

def derive_text(items: Iterable[MutableMapping[str, Any]]) -> tuple[str, int]:
    """(text, unparsed count): the texts and parsed texts of the items, under a header per parsed item."""

def enrich_turns(turns: Iterable[MutableMapping[str, Any]], *, llm: LLMClient | None = None, max_concurrency: int = 4) -> int:
    """Enriches each turn's content items and rewrites its content; returns the number of turns with items."""

def _is_file_uri(uri: str) -> bool:
    """The URI's scheme is "file", in any case."""

def _resolve_file_uri(uri: str) -> Path:
    """The resolved path of the existing entry a file URI names."""

def _validated_file_path(uri: str) -> Path:
    """The resolved path of a regular file that passed the root and size checks."""
