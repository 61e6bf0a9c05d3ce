"""Stand-in package module korvel_core.store: exposes VectorStore and the store modules."""

from korvel_core.store import clusters, sqlite
from korvel_core.store.vector_store import VectorStore

__all__ = ["VectorStore", "clusters", "sqlite"]
