"""Stand-in for the host's package file of korvel_core.agent: around trace ingestion (compiled), the agent store, message mapping and skill layer, stand-ins too."""
