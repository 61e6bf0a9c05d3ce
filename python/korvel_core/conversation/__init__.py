"""Stand-in for the host's package file of korvel_core.conversation: episode extraction and iterative retrieval (compiled), with the result records' stand-in beside them."""
