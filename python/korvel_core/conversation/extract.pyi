"""Episode extraction: a session's turns become episodes, stored once per focus speaker with their vectors."""

from collections.abc import Iterable, Mapping
from typing import Any

from korvel_algo.boundary import detect_boundaries as detect_boundaries
from korvel_algo.types import MemCell as MemCell
from korvel_algo.types.chat import ChatMessage as ChatMessage
from korvel_algo.user_memory import EpisodeExtractor as EpisodeExtractor
from korvel_core.llm import embed as embed
from korvel_core.llm.korvel_client import LLMClient
from korvel_core.llm.korvel_client import ProviderLLMClient as ProviderLLMClient
from korvel_core.store.sqlite import _Conn
from korvel_core.store.vector_store import VectorStore as VectorStore

def to_memcell(turns: Iterable[Mapping[str, Any]], session_date: str, session_ref: str = "s") -> MemCell:
    """The session's turns as one MemCell of ChatMessages."""

def run_korvel_extractors(
    conn: _Conn,
    faiss: VectorStore,
    session_id: str,
    session_date: str,
    turns: Iterable[Mapping[str, Any]],
    *,
    model: str = "gpt-4o-mini",
    episode_owner: str | None = None,
    llm: LLMClient | None = None,
) -> dict[str, int]:
    """Turns one session into episodes stored once per focus speaker; returns the counts."""
