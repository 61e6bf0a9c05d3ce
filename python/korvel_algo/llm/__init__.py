"""Stand-in for the algorithm library's client layer (korvel_algo.llm): records, errors, time wording
and a native client of an OpenAI-compatible chat-completions endpoint."""

from __future__ import annotations

import asyncio
import datetime as _dt
import json
import urllib.error
import urllib.parse
import urllib.request
from typing import Any

from korvel_algo.llm.protocols import LLMClient
from korvel_algo.llm.types import ChatResponse, ImageURL, ImageUrlPart, LLMConfig, TextPart, VantelChatMessage

__all__ = ["ChatResponse", "ImageURL", "ImageUrlPart", "LLMClient", "LLMConfig", "LLMError", "TextPart",
           "VantelChatMessage", "build_client", "format_natural_language_time"]


class LLMError(Exception):
    """A model call that failed or whose reply did not have the requested shape."""


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect would carry the Authorization header to wherever it points; it is reported
    # as the HTTP error it is instead.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


_OPENER = urllib.request.build_opener(_NoRedirect)


class OpenAICompatClient:
    """Client of an OpenAI-compatible /chat/completions endpoint; blocking HTTP runs on a worker thread."""

    def __init__(self, config: LLMConfig) -> None:
        base_url = config.base_url or ""
        if urllib.parse.urlsplit(base_url).scheme not in ("http", "https"):
            raise ValueError(f"base_url must be an http(s) URL, got {base_url!r}")
        self.config = config
        self.model = config.model
        self.base_url = base_url
        self.timeout = config.timeout

    async def chat(self, messages, *, model=None, temperature=None, max_tokens=None, response_format=None,
                   **kwargs: Any) -> ChatResponse:
        body: dict[str, Any] = dict(self.config.extra or {})
        body["model"] = model or self.model
        body["messages"] = [_wire_message(m) for m in messages]
        if temperature is not None:
            body["temperature"] = temperature
        if max_tokens is not None:
            body["max_tokens"] = max_tokens
        reply = await asyncio.to_thread(self._post, body)
        if isinstance(response_format, type):
            try:
                parsed = response_format.model_validate_json(reply.content or "")
            except Exception as exc:
                raise LLMError(f"response did not match {response_format.__name__}: {exc}") from exc
            reply = reply.model_copy(update={"parsed": parsed})
        return reply

    def _post(self, body: dict) -> ChatResponse:
        url = self.base_url.rstrip("/") + "/chat/completions"
        request = urllib.request.Request(
            url, data=json.dumps(body).encode("utf-8"), method="POST",
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {self.config.api_key}"})
        try:
            with _OPENER.open(request, timeout=self.timeout) as response:
                raw = response.read()
        except urllib.error.HTTPError as exc:
            detail = self._redact(exc.read(500).decode("utf-8", "replace"))
            raise LLMError(f"chat completion failed: HTTP {exc.code} {exc.reason} from {url}: {detail}") from None
        except TimeoutError:
            raise LLMError(f"chat completion timed out after {self.timeout}s: {url}") from None
        except urllib.error.URLError as exc:
            raise LLMError(f"chat completion request to {url} failed: {self._redact(str(exc.reason))}") from None
        try:
            data = json.loads(raw)
            choice = data["choices"][0]
            message = choice.get("message") or {}
            return ChatResponse(content=message.get("content"), model=data.get("model") or body["model"],
                                finish_reason=choice.get("finish_reason"))
        except (ValueError, KeyError, IndexError, TypeError, AttributeError) as exc:
            raise LLMError(f"chat completion reply from {url} is not a chat completion: {exc!r}") from None

    def _redact(self, text: str) -> str:
        key = self.config.api_key
        return text.replace(key, "***") if key else text


def _wire_message(message) -> dict:
    dumped = message.model_dump()
    return {"role": dumped["role"], "content": dumped["content"]}


def build_client(config: LLMConfig) -> OpenAICompatClient:
    return OpenAICompatClient(config)


_ZH_WEEKDAYS = "一二三四五六日"


def format_natural_language_time(timestamp_ms: int, lang: str = "en") -> str:
    """A UTC time in words: "Tuesday, March 5, 2024 at 10:20 UTC" or "2024年3月5日 星期二 10:20 (UTC)"."""
    moment = _dt.datetime.fromtimestamp(int(timestamp_ms) / 1000, tz=_dt.timezone.utc)
    if lang == "zh":
        return (f"{moment.year}年{moment.month}月{moment.day}日 星期{_ZH_WEEKDAYS[moment.weekday()]} "
                f"{moment:%H:%M} (UTC)")
    return f"{moment:%A}, {moment:%B} {moment.day}, {moment.year} at {moment:%H:%M} UTC"
