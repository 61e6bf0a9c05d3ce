"""The one vector index of the memory, an exact inner-product FAISS index."""

import logging
from _typeshed import ConvertibleToInt
from collections.abc import Iterable
from os import PathLike

from numpy.typing import ArrayLike

from korvel_core.llm import embed as embed

# Read from KORVEL_EMBED_DIM, else from KORVEL_EMBED_MODEL's width, when the module loads.
EMBED_DIM: int
# Warned on when a store opens on an index file that cannot be read, or a save finds one.
log: logging.Logger

_Path = str | bytes | PathLike[str] | PathLike[bytes]

class _IndexView:
    """The live FAISS index of a VectorStore."""

    @property
    def ntotal(self) -> int:
        """Number of stored vectors."""
    @property
    def d(self) -> int:
        """Width of the stored vectors."""

class VectorStore:
    """Vectors under caller-chosen 64-bit ids whose leading digits tell their kind."""

    index_path: _Path | None
    def __init__(self, index_path: _Path | None = None) -> None:
        """Reads the index at `index_path` when that file can be read, else starts an empty one."""
    @property
    def index(self) -> _IndexView:
        """The live index, for its size and width."""
    def add(self, ids: Iterable[int], texts: Iterable[str]) -> None:
        """Embeds the texts with the module's `embed` and stores one vector per id, replacing old ones."""
    def add_embedded(self, ids: Iterable[int], vecs: ArrayLike) -> None:
        """Stores the rows of a 2-D matrix, one per id, replacing the vectors those ids had."""
    def remove(self, ids: Iterable[int]) -> None:
        """Removes the vectors of the given ids; unknown ids are ignored."""
    def save(self) -> None:
        """Writes the index to `index_path`, merged with other processes' saves since; no path, no write."""
    def search_vec(
        self,
        qvec: ArrayLike,
        k: ConvertibleToInt,
        *,
        prefix: int | None = None,
        allowed_ids: Iterable[int] | None = None,
    ) -> list[tuple[int, float]]:
        """Up to `k` (id, score) pairs nearest the query, among `allowed_ids` or one kind `prefix`."""
