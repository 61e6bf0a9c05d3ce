"""Stand-in for the package model layer korvel_core.llm: a local embedder, a plain text chat call
(an OpenAI-compatible endpoint when one is configured, else a deterministic offline responder) and
named prompt templates."""

from __future__ import annotations

import hashlib
import os
import re
from pathlib import Path

import numpy as np

_WORD = re.compile(r"\w+")


def _dim() -> int:
    from korvel_core.store.vector_store import EMBED_DIM

    return EMBED_DIM


def embed(texts):
    """Feature-hashes the lower-cased word tokens of each text into EMBED_DIM dimensions.

    Returns a 2-D float32 matrix with one L2-normalised row per text (no rows for no texts).
    """
    texts = list(texts)
    dim = _dim()
    out = np.zeros((len(texts), dim), dtype=np.float32)
    for row, text in enumerate(texts):
        for token in _WORD.findall(str(text).lower()):
            digest = hashlib.blake2b(token.encode("utf-8"), digest_size=8).digest()
            h = int.from_bytes(digest, "little")
            out[row, h % dim] += 1.0 if (h >> 63) & 1 else -1.0
        norm = float(np.linalg.norm(out[row]))
        if norm > 0.0:
            out[row] /= norm
    return out


def chat_text(model, system, user, max_tokens):
    """One blocking chat call; returns the reply text.

    The call goes to an OpenAI-compatible endpoint only when both KORVEL_LLM_ENDPOINT and
    OPENAI_API_KEY are set (a key alone never sends text to a default public service); otherwise
    the offline responder of korvel_core.llm.offline_chat answers.
    """
    endpoint = os.environ.get("KORVEL_LLM_ENDPOINT")
    key = os.environ.get("OPENAI_API_KEY")
    if not (endpoint and key):
        from korvel_core.llm import offline_chat

        return offline_chat.respond(system or "", user or "", max_tokens)
    from korvel_algo.llm import LLMConfig, build_client

    client = build_client(LLMConfig(model=model, api_key=key, base_url=endpoint, timeout=60.0, extra={}))
    messages = []
    if system:
        messages.append({"role": "system", "content": system})
    messages.append({"role": "user", "content": user or ""})
    body = {"model": model, "messages": messages, "max_tokens": max_tokens}
    return client._post(body).content or ""


_PROMPTS = Path(__file__).with_name("prompts")
_PROMPT_NAME = re.compile(r"[A-Za-z0-9_]+")


def load_prompt(name):
    """The template text stored as prompts/<name>.txt beside this module."""
    if not isinstance(name, str) or not _PROMPT_NAME.fullmatch(name):
        raise ValueError(f"prompt name must be letters, digits and underscores, got {name!r}")
    path = _PROMPTS / f"{name}.txt"
    if not path.is_file():
        raise FileNotFoundError(f"no prompt template named {name!r}")
    return path.read_text(encoding="utf-8")


def render_prompt(template, **values):
    """The template with its {placeholders} filled by keyword; a missing value raises KeyError."""
    return template.format_map(values)
