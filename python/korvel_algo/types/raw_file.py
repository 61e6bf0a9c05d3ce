"""Stand-in for korvel_algo.types.RawFile: a file handed to the multimodal parser."""

from __future__ import annotations

from korvel_algo._records import Record


class RawFile(Record):
    """Either `uri` alone, or `content` bytes with `extension` (lower case, no dot) and `mime`."""

    uri: str | None = None
    content: bytes | None = None
    extension: str = ""
    mime: str = ""
