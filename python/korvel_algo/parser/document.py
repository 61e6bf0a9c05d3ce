"""Stand-in for korvel_algo.parser.document: the prompts that the document parser reads from this module each time it runs.

The language switch rebinds these attributes; the template modules keep the originals.
"""
from korvel_algo.parser.prompts.en.document import PROMPT_FOR_FILE, PROMPT_FOR_HTML

__all__ = ["PROMPT_FOR_FILE", "PROMPT_FOR_HTML"]
