"""Iterative retrieval: a question answered over stored episodes by hybrid recall and decider rounds."""

from types import ModuleType
from typing import Any, Callable, Sequence

from korvel_core.config import RetrievalConfig as RetrievalConfig
from korvel_core.conversation.models import Candidate as Candidate
from korvel_core.conversation.models import RetrievalDebug as RetrievalDebug
from korvel_core.conversation.models import RetrievalResult as RetrievalResult
from korvel_core.store import VectorStore as VectorStore

db: ModuleType
time: ModuleType
chat_text: Callable[..., str]
embed: Callable[[list[str]], Any]
load_prompt: Callable[[str], str]
render_prompt: Callable[..., str]

RRF_K: int
_PREVIEW_CHARS: int

def _recall_episodes(conn: Any, faiss: VectorStore, query: str, k: int, *, owner: str, pool: int) -> list[Candidate]:
    """At most k episode hits for the query, found by full text and by vector and fused by reciprocal rank."""

def _key(c: Candidate) -> tuple[str, int]:
    """A hit's identity: its (source, id) pair."""

def _text_for_decider(c: Candidate, full_text: bool) -> str:
    """The hit's text as the decider sees it: whole, or its first _PREVIEW_CHARS characters."""

def _line(gi: int, c: Candidate, full_text: bool) -> str:
    """One evidence line: '  <gi>: <subject or speaker> - <text>'."""

def _render_block(label: str, items: Sequence[tuple[int, Candidate]], full_text: bool) -> str:
    """An evidence block: '[block: <label>]' and one line per (global index, hit) item."""

def _balanced_objects(text: str) -> list[str]:
    """The top-level brace-balanced substrings of the text, in order."""

def _parse_decision(text: str | None) -> dict[str, Any]:
    """The first JSON object in a decider reply; ValueError when there is none."""

def _coerce_core_indices(raw: Any, n_evidence: int) -> list[int]:
    """The valid, distinct evidence indices of a decision's 'core' value."""

def _decide(
    question: str,
    core: Sequence[tuple[str, Candidate]],
    blocks: Sequence[tuple[str, Sequence[tuple[int, Candidate]]]],
    *,
    model: str,
    max_sub: int,
    full_text: bool,
    n_evidence: int,
    retries: int = 2,
    backoff_s: float = 1.0,
) -> tuple[list[int], list[str], bool]:
    """One round's decision: (accepted indices, follow-up queries, failed), retried with doubling pauses."""

def retrieve_iterative(
    conn: Any, faiss: VectorStore, query: str, query_date: str | None, *, config: RetrievalConfig
) -> RetrievalResult:
    """Answers a question over the stored episodes: top sessions, top observations, the chosen session."""
