"""Stand-in for the algorithm library's boundary detection (korvel_algo.boundary): its prompt modules."""
