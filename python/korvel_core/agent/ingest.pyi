"""Agent-trace ingestion: an agent's messages become memory cells, agent cases, clusters and skills."""

from logging import Logger
from types import ModuleType
from typing import Any, Sequence

from korvel_core.store import VectorStore as VectorStore

__all__ = ["ingest_agent_trace", "default_model", "resolve_llm", "RAW_TYPE"]

db: ModuleType
clusters: ModuleType
korvel_llm: ModuleType
mapping: ModuleType
skills: ModuleType
store: ModuleType
get_llm_client: Any
AgentBoundaryDetector: type
AgentCaseExtractor: type
Cluster: type
cluster_by_llm: Any
AgentCase: type
ConversationItem: type
MemCell: type

RAW_TYPE: str
_BOUNDARY_ATTEMPTS: int
_CASE_ATTEMPTS: int
_CLUSTER_ATTEMPTS: int
_SKIP_QUALITY_THRESHOLD: float
log: Logger

def default_model() -> str:
    """The chat model of agent ingestion: KORVEL_AGENT_MODEL, or gpt-4o-mini."""

def resolve_llm(llm: Any, model: str | None = None) -> Any:
    """The given client, or the client get_llm_client makes for the model (default_model() when none)."""

def _min_tool_call_rounds(override: Any) -> int:
    """The case extractor's minimum of tool-call rounds: the override, else KORVEL_AGENT_MIN_TOOL_ROUNDS, else 3."""

def _mint_memcell_id() -> str:
    """A new memory-cell id: mc_ and 12 random hex digits."""

def _detect(items: Sequence[Any], *, llm: Any, is_final: bool) -> tuple[list, list]:
    """One boundary detection, value errors retried with a warning; returns (cells, tail)."""

def _split_cells(items: Sequence[Any], *, llm: Any, is_final: bool) -> tuple[list, list]:
    """The trace's cells and tail from one or two detection passes; returns (cells, tail)."""

def _extract_case(extractor: Any, cell: Any) -> tuple[list, str | None, dict]:
    """One case extraction, value, type and key errors retried; returns (cases, reason, detail)."""

def _cluster_case(conn: Any, *, llm: Any, agent_id: str, entry_id: str, task_intent: str, timestamp_ms: int,
                  vector: Any, app_id: str, project_id: str) -> tuple[str, bool]:
    """Places a stored case in a cluster of its agent; returns (cluster id, merged)."""

def ingest_agent_trace(conn: Any, faiss: VectorStore, messages: Sequence[dict], *, agent_id: str, session_id: str,
                       llm: Any = None, model: str | None = None, is_final: bool = True, app_id: str = "default",
                       project_id: str = "default", min_tool_call_rounds: int | None = None,
                       skip_maturity: bool | None = None, base_ts_ms: int | None = None) -> dict[str, Any]:
    """Ingests one agent's message trace; returns the status record."""
