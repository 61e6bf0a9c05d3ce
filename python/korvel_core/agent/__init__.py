"""Agent memory of korvel_core: trace ingestion, with the agent store, message mapping and skill layer around it."""
