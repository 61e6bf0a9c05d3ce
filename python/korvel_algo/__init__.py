"""Stand-in for the algorithm library korvel_algo: small local versions of what this package uses."""
