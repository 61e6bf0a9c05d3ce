"""Stand-in package module korvel_core.store: exposes VectorStore and the store modules."""

import importlib

from korvel_core.store.vector_store import VectorStore

__all__ = ["VectorStore", "clusters", "sqlite"]


def __getattr__(name):
    # The store modules load on first use, so that each one can be imported (and built) alone.
    if name in ("sqlite", "clusters"):
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
