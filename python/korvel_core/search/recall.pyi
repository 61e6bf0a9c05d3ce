"""Keyword and vector recall over any table of the memory, merge by id, and cross-encoder rerank."""

from _typeshed import ConvertibleToInt
from collections.abc import Callable, Coroutine, Iterable, Mapping, Sequence
from types import ModuleType
from typing import Any

import numpy as np
import numpy.typing as npt

from korvel_algo.rank.protocols import RerankFn as RerankFn, RetrieveFn as RetrieveFn
from korvel_algo.types import Candidate as Candidate
from korvel_core.llm import embed as embed
from korvel_core.store import VectorStore as VectorStore

__all__: list[str]

db: ModuleType
_NOISE_COLUMNS: frozenset[str]
_SKILL_INSTRUCTION: str
_CASE_INSTRUCTION: str
_DEFAULT_PROVIDER: CrossEncoderRerankProvider | None

def row_to_candidate(row: Mapping[str, Any], *, source: str, score: float | str, id_key: str = "id") -> Candidate:
    """The Candidate of one row: its id column as text, the other columns but the noise as metadata."""

def cosine_score_from_distance(distance: float | str | None) -> float:
    """min(1, max(0, 1 - distance)); 0.0 for None."""

def fts_column_query(query: str, column: str) -> str:
    """The sanitised query limited to one index column: {column} : (terms), or empty."""

def sparse_recall(conn: Any, *, table: str, columns: Sequence[str], query: str, limit: ConvertibleToInt,
                  where_sql: str = "", where_params: Sequence[Any] = (), fts_table: str | None = None,
                  id_key: str = "id", select_sql: str | None = None) -> list[Candidate]:
    """Keyword recall: the rows whose FTS5 index matches the query in any of the columns, best bm25 first."""

def dense_recall(conn: Any, faiss: VectorStore, *, table: str, prefix: int, qvec: npt.ArrayLike | None,
                 limit: ConvertibleToInt, allowed_row_ids: Iterable[int] | None = None, id_key: str = "id",
                 row_id_col: str = "id", select_sql: str | None = None) -> list[Candidate]:
    """Vector recall: the rows of the nearest vectors of one kind (or of the given rows), nearest first."""

def embed_query(query: str) -> npt.NDArray[np.float32]:
    """The query's vector (float32), empty when embed gives none."""

def aembed_query(query: str) -> Coroutine[Any, Any, npt.NDArray[np.float32]]:
    """embed_query on a worker thread."""

def merge_by_id_max(a: Sequence[Candidate], b: Sequence[Candidate]) -> list[Candidate]:
    """One candidate per id, the best-scored (the first on ties), highest score first."""

class RerankResult:
    """One reranked document: its position in the list and its score."""

    index: int
    score: float
    def __init__(self, index: int, score: float) -> None: ...

class CrossEncoderRerankProvider:
    """Scores documents against a query with the package's cross-encoder."""

    def __init__(self) -> None: ...
    def rerank(self, query: str, documents: Sequence[str], *,
               instruction: str | None = None) -> Coroutine[Any, Any, list[RerankResult]]:
        """The cross-encoder's (index, score) results as RerankResult, in its order."""

def default_rerank_provider() -> CrossEncoderRerankProvider:
    """The process's shared provider, made on first use."""

_RerankFunction = Callable[[str, Sequence[Candidate]], Coroutine[Any, Any, list[Candidate]]]

def build_rerank_fn(provider: Any = None, *, text_field: str, instruction: str | None = None) -> _RerankFunction:
    """A rerank function over the text of one metadata field."""

def build_skill_rerank_fn(provider: Any = None) -> _RerankFunction:
    """A rerank function for agent skills."""

def build_case_rerank_fn(provider: Any = None) -> _RerankFunction:
    """A rerank function for agent cases."""

def _build_passage_rerank_fn(provider: Any, passage: Callable[[Mapping[str, Any]], str],
                             instruction: str) -> _RerankFunction:
    """A rerank function over passages made from each candidate's metadata."""

def _skill_passage(md: Mapping[str, Any]) -> str:
    """'Agent Skill: ' with the skill's name and description."""

def _case_passage(md: Mapping[str, Any]) -> str:
    """'Agent Case: ' with the case's task intent and approach."""
