"""Stand-in for the host's package file of korvel_core.search: recall and rerank (compiled), with the cross-encoder stand-in beside them."""
