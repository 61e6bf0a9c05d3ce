"""Stand-in for the algorithm library's multimodal parsers (korvel_algo.parser): their prompt modules."""
