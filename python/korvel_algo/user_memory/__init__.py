"""Stand-in for the algorithm library's user-memory operators (korvel_algo.user_memory): their prompt modules."""
