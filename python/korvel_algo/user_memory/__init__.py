"""Stand-in for the algorithm library's user-memory operators (korvel_algo.user_memory): the episode extractor and the operators' prompt modules."""

from korvel_algo.user_memory.episode import EpisodeExtractor, EpisodeResult

__all__ = ["EpisodeExtractor", "EpisodeResult"]
