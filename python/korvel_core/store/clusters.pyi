"""Clusters of memory items and their members, kept in the memory database."""

from korvel_algo.clustering import Cluster as Cluster
from korvel_core.store.sqlite import _Conn

SCHEMA: str

def ensure_schema(conn: _Conn) -> None:
    """Creates the cluster tables and their indexes when missing."""

def mint_cluster_id() -> str:
    """A new cluster id: "cl_" and 12 random hex digits."""

def list_for_owner(
    conn: _Conn, owner_id: str, kind: str, *, app_id: str = "default", project_id: str = "default"
) -> list[Cluster]:
    """One owner's clusters of one kind in a scope, oldest first, each with its members."""

def upsert_with_members(
    conn: _Conn,
    algo_cluster: Cluster,
    *,
    owner_id: str,
    owner_type: str,
    kind: str,
    member_type: str,
    app_id: str = "default",
    project_id: str = "default",
) -> None:
    """Stores a cluster and the members not stored yet, and commits; ValueError without an id."""
