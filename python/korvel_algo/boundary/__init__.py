"""Stand-in for the algorithm library's boundary detection (korvel_algo.boundary): the chat detector and its prompt modules."""

from korvel_algo.boundary.chat import BoundaryResult, detect_boundaries

__all__ = ["BoundaryResult", "detect_boundaries"]
