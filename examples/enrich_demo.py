"""Multimodal enrichment on the local stand-ins: a user turn that carries the bundled whiteboard
photo gets its text. Offline, the parser's model is the offline responder, which describes the image
by its media type and size; with a multimodal endpoint configured it describes what the photo shows.
"""

from __future__ import annotations

import os
from pathlib import Path

from korvel_core.knowledge.enrich import FILE_URI_ALLOW_DIRS_ENV, enrich_turns

DATA = Path(__file__).parent / "data"


def enrich_image_turn() -> dict:
    """Enriches one turn with a text item and a bundled image, prints and returns it."""
    turn = {
        "role": "user",
        "content_items": [
            {"type": "text", "text": "Here is the whiteboard from Monday's planning session."},
            {"type": "image", "uri": (DATA / "whiteboard.png").as_uri(), "name": "whiteboard.png"},
        ],
    }
    # File URIs may name any readable file unless roots are set: this example lets them read its
    # own data folder only.
    previous = os.environ.get(FILE_URI_ALLOW_DIRS_ENV)
    os.environ[FILE_URI_ALLOW_DIRS_ENV] = str(DATA)
    try:
        enrich_turns([turn])
    finally:
        if previous is None:
            del os.environ[FILE_URI_ALLOW_DIRS_ENV]
        else:
            os.environ[FILE_URI_ALLOW_DIRS_ENV] = previous
    image = turn["content_items"][1]
    print(f"\nmultimodal turn: {image['name']} parsed ({image['parse_status']}); its content now reads:")
    for line in turn["content"].splitlines():
        print(f"  {line}")
    return turn


if __name__ == "__main__":
    enrich_image_turn()
