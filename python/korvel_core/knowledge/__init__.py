"""Stand-in for the host's package file of korvel_core.knowledge: enrichment (compiled), with the parser and error stand-ins beside it."""
