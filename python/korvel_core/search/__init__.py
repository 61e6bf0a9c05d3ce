"""korvel_core.search: recall and rerank over the memory database and the vector index."""
