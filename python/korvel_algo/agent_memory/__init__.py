"""Stand-in for the algorithm library's agent-memory operators (korvel_algo.agent_memory): the agent boundary detector and the case extractor."""

from korvel_algo.agent_memory.boundary import AgentBoundaryDetector
from korvel_algo.agent_memory.case import AgentCaseExtractor, CaseExtractionResult

__all__ = ["AgentBoundaryDetector", "AgentCaseExtractor", "CaseExtractionResult"]
