"""korvel_core.llm.korvel_client: text client, part translation, native and multimodal clients."""

from __future__ import annotations

import asyncio
import json
import logging
import threading

import pytest

from korvel_algo._records import Record
from korvel_algo.llm import LLMError
from korvel_algo.llm.types import ChatResponse, ImageURL, ImageUrlPart, TextPart, VantelChatMessage
from korvel_core.llm import korvel_client as kc
from loopback_chat_server import ChatServer, completion

MODEL_ENV = ("KORVEL_ALGO_CLIENT", "KORVEL_LLM_ENDPOINT", "OPENAI_API_KEY", "KORVEL_MULTIMODAL_API_KEY",
             "KORVEL_MULTIMODAL_BASE_URL", "KORVEL_MULTIMODAL_MODEL")
MISSING_KEY = "native korvel client needs an API key: set OPENAI_API_KEY (or KORVEL_MULTIMODAL_API_KEY for the parser)."
OPENAI_URL = "https://api.openai.com/v1"
CACHES = (kc._native_singleton, kc.get_multimodal_llm_client)


def msg(role, content):
    return VantelChatMessage(role=role, content=content)


def image(url):
    return ImageUrlPart(image_url=ImageURL(url=url))


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in MODEL_ENV:
        monkeypatch.delenv(name, raising=False)
    for cache in CACHES:
        cache.cache_clear()
    yield monkeypatch
    for cache in CACHES:
        cache.cache_clear()


@pytest.fixture
def chat_calls(monkeypatch):
    """Replaces chat_text; records (args, thread) and answers with `reply[0]`."""
    calls, reply = [], ["the reply"]

    def fake(*args):
        calls.append((args, threading.current_thread()))
        if isinstance(reply[0], BaseException):
            raise reply[0]
        return reply[0]

    monkeypatch.setattr(kc, "chat_text", fake)
    return calls, reply


class Inner:
    """A client that records its calls and answers a fixed reply."""

    def __init__(self, reply=None, error=None):
        self.calls = []
        self.reply = reply if reply is not None else ChatResponse(content="ok", model="inner")
        self.error = error
        self.model = "inner-model"

    async def chat(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        if self.error is not None:
            raise self.error
        return self.reply


class Answer(Record):
    answer: str
    score: int = 0


def test_module_names_in_order():
    names = [n for n in vars(kc) if not n.startswith("__")]
    assert names == ["log", "_DEFAULT_MAX_TOKENS", "chat_text", "LLMConfig", "LLMError", "build_client", "LLMClient",
                     "VantelChatMessage", "ChatResponse", "ProviderLLMClient", "_attach_parsed", "LoggingLLMClient",
                     "_openai_settings", "_AUDIO_FORMATS", "_translate_part_for_openai", "OpenAIPartsClient",
                     "_RawMessage", "_is_openai_endpoint", "build_native_client", "get_llm_client",
                     "_native_singleton", "get_multimodal_llm_client"]
    assert kc.log.name == "korvel_core.korvel_algo.llm"
    assert kc._DEFAULT_MAX_TOKENS == 2048
    assert kc.ChatResponse is ChatResponse and kc.LLMError is LLMError


# ---- ProviderLLMClient ------------------------------------------------------------------

@pytest.mark.parametrize("messages, system, user", [
    ([msg("system", "A"), msg("user", "B"), msg("assistant", "C"), msg("user", "D")], "A", "B\nC\nD"),
    ([msg("system", "A"), msg("system", "B"), msg("user", "u")], "A\nB", "u"),
    ([msg("user", "only")], "", "only"),
    ([], "", ""),
    ([msg("System", "caps"), msg("user", "")], "", "caps\n"),
    ([msg("tool", "t"), msg("user", "x"), msg("system", "s")], "s", "t\nx"),
    ([msg("system", "s\ud83d"), msg("user", "\udcff"), msg("user", "é")], "s\ud83d", "\udcff\né"),
], ids=["mixed", "two-system", "no-system", "empty", "capitalised-system", "system-last", "lone-surrogates"])
def test_text_chat_folds_messages(chat_calls, messages, system, user):
    calls, _ = chat_calls
    reply = asyncio.run(kc.ProviderLLMClient().chat(messages))
    (args, thread), = calls
    assert args == ("gpt-4o-mini", system, user, 2048)
    assert thread is not threading.main_thread()
    assert reply == ChatResponse(content="the reply", model="gpt-4o-mini")


def test_messages_may_be_any_iterable(chat_calls):
    asyncio.run(kc.ProviderLLMClient().chat(iter([msg("system", "s"), msg("user", "u")])))
    assert chat_calls[0][0][0][1:3] == ("s", "u")


def test_message_without_role_counts_as_user(chat_calls):
    class Bare:
        content = "no role"

    asyncio.run(kc.ProviderLLMClient().chat([Bare(), msg("system", "s")]))
    assert chat_calls[0][0][0][1:3] == ("s", "no role")


def test_error_reading_a_role_is_not_taken_for_a_missing_role(chat_calls):
    class Broken:
        content = "text"

        @property
        def role(self):
            raise KeyError("role store down")

    with pytest.raises(KeyError, match="role store down"):
        asyncio.run(kc.ProviderLLMClient().chat([Broken()]))
    assert chat_calls[0] == []  # the model was never asked


BIG = 1 << 26  # bytes of a str that is handed back to the system when freed


def test_texts_that_a_message_makes_at_each_read_are_held_while_the_prompt_is_made(fresh_python):
    """A message's role and content may be properties that make a new str at each read, which
    nothing but the client holds; large ones are handed back to the system when freed."""
    result = fresh_python(f"""
        import asyncio
        from korvel_core.llm import korvel_client as kc

        BIG = {BIG}

        class Message:
            def __init__(self, role, letter):
                self._role, self._letter = role, letter

            @property
            def role(self):
                return "".join(self._role)

            @property
            def content(self):
                return self._letter * BIG

        def chat_text(model, system, user, limit):
            return f"{{system[:2]}}{{len(system)}} {{user[:2]}}{{len(user)}}"

        kc.chat_text = chat_text
        messages = [Message("system", "s"), Message("user", "u"), Message("user", "v")]
        print(asyncio.run(kc.ProviderLLMClient().chat(messages)).content)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == [f"ss{BIG}", f"uu{2 * BIG + 1}"]


@pytest.mark.parametrize("kwargs, model, limit", [
    ({}, "base", 2048),
    ({"max_tokens": 0}, "base", 0),
    ({"max_tokens": None}, "base", 2048),
    ({"model": ""}, "base", 2048),
    ({"model": None, "max_tokens": 5}, "base", 5),
    ({"model": "other"}, "other", 2048),
    ({"temperature": 0.9, "seed": 3, "response_format": None}, "base", 2048),
])
def test_text_chat_model_and_limit(chat_calls, kwargs, model, limit):
    reply = asyncio.run(kc.ProviderLLMClient("base").chat([msg("user", "q")], **kwargs))
    assert chat_calls[0][0][0] == (model, "", "q", limit)
    assert reply.model == model and reply.finish_reason is None


@pytest.mark.parametrize("returned", [None, ""])
def test_empty_model_reply_is_empty_text(chat_calls, returned):
    chat_calls[1][0] = returned
    assert asyncio.run(kc.ProviderLLMClient().chat([msg("user", "q")])).content == ""


def test_model_layer_error_comes_out_unchanged(chat_calls):
    error = ValueError("model down")
    chat_calls[1][0] = error
    with pytest.raises(ValueError) as caught:
        asyncio.run(kc.ProviderLLMClient().chat([msg("user", "q")]))
    assert caught.value is error


@pytest.mark.parametrize("call", [
    lambda c: c.chat([msg("user", "q")], "extra positional"),
    lambda c: c.chat(),
])
def test_text_chat_bad_arguments(chat_calls, call):
    with pytest.raises(TypeError):
        call(kc.ProviderLLMClient())


def test_message_without_content_fails_before_model_call(chat_calls):
    with pytest.raises(AttributeError):
        asyncio.run(kc.ProviderLLMClient().chat([object()]))
    assert chat_calls[0] == []


def test_client_shape():
    client = kc.ProviderLLMClient(model="m1")
    assert client.model == "m1" and kc.ProviderLLMClient().model == "gpt-4o-mini"
    assert kc.LLMClient not in type(client).__mro__ and isinstance(client, kc.LLMClient)  # by shape only
    with pytest.raises(AttributeError):
        client.nothing_here  # noqa: B018 - it passes nothing on
    assert asyncio.iscoroutine(client.chat([]))  # not awaited: closed by the collector


@pytest.mark.parametrize("content", [[TextPart(text="hi"), image("https://x/y.png")], None])
def test_non_text_content_goes_to_multimodal_client(monkeypatch, chat_calls, content):
    inner = Inner(reply=ChatResponse(content="{\"answer\": 1}", model="mm"))
    monkeypatch.setattr(kc, "get_multimodal_llm_client", lambda: inner)
    messages = [msg("system", "s"), msg("user", content), msg("user", "after")]
    reply = asyncio.run(kc.ProviderLLMClient("base").chat(messages, max_tokens=None, temperature=0.3,
                                                          response_format=Answer, seed=7))
    assert reply is inner.reply  # no structured-reply step on this path
    (sent, kwargs), = inner.calls
    assert sent is messages
    assert kwargs == {"model": None, "temperature": 0.3, "max_tokens": None, "response_format": Answer, "seed": 7}
    assert chat_calls[0] == []


def test_multimodal_hand_over_without_key_fails(chat_calls):
    with pytest.raises(RuntimeError, match="needs an API key"):
        asyncio.run(kc.ProviderLLMClient().chat([msg("user", [TextPart(text="x")])]))


# ---- _attach_parsed -----------------------------------------------------------------------

@pytest.mark.parametrize("response_format", [None, Answer(answer="x"), "Answer"])
def test_attach_parsed_without_record_type_returns_same_reply(response_format):
    reply = ChatResponse(content="not json", model="m")
    assert kc._attach_parsed(reply, response_format) is reply


def test_attach_parsed_validates_into_a_copy():
    reply = ChatResponse(content='{"answer": "yes", "score": 3}', model="m")
    out = kc._attach_parsed(reply, Answer)
    assert out is not reply and reply.parsed is None
    assert out.parsed == Answer(answer="yes", score=3)
    assert (out.content, out.model) == (reply.content, reply.model)


@pytest.mark.parametrize("content", ["not json", "", '{"nope": 1}', "[1]", None])
def test_attach_parsed_mismatch_raises_llm_error(content):
    with pytest.raises(LLMError) as caught:
        kc._attach_parsed(ChatResponse(content=content, model="m"), Answer)
    assert str(caught.value).startswith("response did not match Answer: ")
    assert str(caught.value) == f"response did not match Answer: {caught.value.__cause__}"
    assert isinstance(caught.value.__cause__, Exception)


def test_attach_parsed_record_type_without_validation_raises_llm_error():
    with pytest.raises(LLMError, match="^response did not match int: "):
        kc._attach_parsed(ChatResponse(content="1", model="m"), int)


def test_attach_parsed_error_text_may_hold_any_character():
    class Echoing:
        @classmethod
        def model_validate_json(cls, text):
            raise ValueError(f"input {text} is not allowed")

    reply = ChatResponse(content="caf\ud83d", model="m")  # a lone surrogate, as a cut JSON escape leaves it
    with pytest.raises(LLMError) as caught:
        kc._attach_parsed(reply, Echoing)
    assert str(caught.value) == "response did not match Echoing: input caf\ud83d is not allowed"
    assert isinstance(caught.value.__cause__, ValueError)


def test_attach_parsed_error_is_raised_from_the_validation_error(raised_by):
    failures = []

    class Failing:
        @classmethod
        def model_validate_json(cls, text):
            failures.append(ValueError("no"))
            raise failures[-1]

    error, handled = raised_by(lambda: kc._attach_parsed(ChatResponse(content="x", model="m"), Failing))
    assert isinstance(error, LLMError) and error.__cause__ is failures[0]
    assert error.__suppress_context__ and error.__traceback__ is not None
    # The exception the caller handles is the context, as a `raise ... from` there would make it.
    assert error.__context__ is (failures[0] if handled is None else handled)


def test_attach_parsed_lets_interrupts_through():
    class Interrupting:
        @classmethod
        def model_validate_json(cls, text):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kc._attach_parsed(ChatResponse(content="{}", model="m"), Interrupting)


def test_text_chat_structured_reply(chat_calls):
    chat_calls[1][0] = '{"answer": "42"}'
    reply = asyncio.run(kc.ProviderLLMClient().chat([msg("user", "q")], response_format=Answer))
    assert reply.parsed == Answer(answer="42")
    chat_calls[1][0] = "plain words"
    with pytest.raises(LLMError, match="did not match Answer"):
        asyncio.run(kc.ProviderLLMClient().chat([msg("user", "q")], response_format=Answer))


def test_attach_parsed_is_read_from_the_module(monkeypatch, chat_calls):
    monkeypatch.setattr(kc, "_attach_parsed", lambda resp, fmt: ("replaced", fmt))
    assert asyncio.run(kc.ProviderLLMClient().chat([msg("user", "q")], response_format=int)) == ("replaced", int)


# ---- get_llm_client -----------------------------------------------------------------------

@pytest.mark.parametrize("switch, native", [
    (None, False), ("", False), ("native", True), ("NATIVE", True), ("  Native\t", True),
    ("native2", False), ("provider", False), ("native\udcff", False),
])
def test_client_switch(clean_env, switch, native):
    if switch is not None:
        clean_env.setenv("KORVEL_ALGO_CLIENT", switch)
    built = []
    clean_env.setattr(kc, "build_native_client", lambda model: built.append(model) or Inner())
    first, second = kc.get_llm_client("m"), kc.get_llm_client(model="m")
    if native:
        assert first is second and built == ["m"]
    else:
        assert isinstance(first, kc.ProviderLLMClient) and first is not second and first.model == "m"
        assert built == []


# ---- content-part translation ---------------------------------------------------------------

def test_audio_formats_table():
    assert list(kc._AUDIO_FORMATS.items()) == [
        ("audio/mpeg", "mp3"), ("audio/mp3", "mp3"), ("audio/wav", "wav"), ("audio/x-wav", "wav"),
        ("audio/wave", "wav"), ("audio/aac", "aac"), ("audio/ogg", "ogg"), ("audio/flac", "flac"),
        ("audio/x-m4a", "m4a"), ("audio/m4a", "m4a"), ("audio/mp4", "m4a")]


def pdf_part(url):
    return {"type": "file", "file": {"filename": "document.pdf", "file_data": url}}


def audio_part(data, fmt):
    return {"type": "input_audio", "input_audio": {"data": data, "format": fmt}}


@pytest.mark.parametrize("url, expected", [
    ("data:application/pdf;base64,JVBERi0", pdf_part("data:application/pdf;base64,JVBERi0")),
    ("data:Audio/MPEG;base64,SUQz,more", audio_part("SUQz,more", "mp3")),
    ("data: audio/wav ;base64,UklG", audio_part("UklG", "wav")),
    ("data:audio/wav", audio_part("", "wav")),
    ("data:application/pdf", pdf_part("data:application/pdf")),
    ("data:audio/ogg,raw-bytes", audio_part("raw-bytes", "ogg")),
    ("data:audio/mp4;codecs=x;base64,AAA", audio_part("AAA", "m4a")),
    ("data:audio/ogg,\ud83d", audio_part("\ud83d", "ogg")),
    ("data:application/pdf,\udcff", pdf_part("data:application/pdf,\udcff")),
    ("data:image/png;base64,iVBOR", None),
    ("data:audio/webm;base64,GkXf", None),
    ("data:;base64,xx", None),
    ("DATA:application/pdf;base64,JVBER", None),
    (" data:application/pdf;base64,JVBER", None),
    ("https://example.com/a.pdf", None),
    ("", None),
])
def test_translate_image_url_parts(url, expected):
    part = {"type": "image_url", "image_url": {"url": url}, "other": 1}
    out = kc._translate_part_for_openai(part)
    if expected is None:
        assert out is part
    else:
        assert out == expected and list(out) == list(expected)
    assert part == {"type": "image_url", "image_url": {"url": url}, "other": 1}


@pytest.mark.parametrize("part", [
    {"type": "text", "text": "hi"}, {"type": "Image_URL", "image_url": {"url": "data:application/pdf,x"}},
    {"image_url": {"url": "data:application/pdf,x"}}, {"type": "image_url"}, {"type": "image_url", "image_url": {}},
    {"type": "image_url", "image_url": None}, {"type": "input_audio", "input_audio": {}},
])
def test_translate_leaves_other_parts(part):
    assert kc._translate_part_for_openai(part) is part


def test_translate_image_url_that_is_not_a_record():
    with pytest.raises(AttributeError):
        kc._translate_part_for_openai({"type": "image_url", "image_url": "data:application/pdf,x"})


class DumpedPart:
    def __init__(self, dumped):
        self.dumped = dumped

    def model_dump(self):
        return dict(self.dumped)


def test_parts_client_hands_on_a_new_list():
    inner = Inner()
    wrapper = kc.OpenAIPartsClient(inner)
    plain = [msg("system", "s"), msg("user", [TextPart(text="t"), image("https://x/p.png")]),
             msg("user", [TextPart(text="t"), image("data:image/png;base64,AA")]),
             msg("user", [image("data:audio/webm;base64,AA")]), msg("user", [])]
    reply = asyncio.run(wrapper.chat(plain, model="m", temperature=0.1, max_tokens=9, response_format=Answer, x=1))
    assert reply is inner.reply
    (sent, kwargs), = inner.calls
    assert sent is not plain and all(a is b for a, b in zip(sent, plain, strict=True))
    assert kwargs == {"model": "m", "temperature": 0.1, "max_tokens": 9, "response_format": Answer, "x": 1}


def test_parts_client_rewrites_documents_and_audio():
    inner = Inner()
    text = TextPart(text="read this")
    original = msg("user", [text, image("data:application/pdf;base64,JVBER")])
    audio = msg("assistant", [image("data:audio/wav;base64,UklG")])
    asyncio.run(kc.OpenAIPartsClient(inner=inner).chat(messages=[original, audio]))
    (sent, kwargs), = inner.calls
    assert kwargs == {}
    assert isinstance(sent[0], kc._RawMessage) and sent[0].role == "user"
    assert sent[0].content == [{"type": "text", "text": "read this"}, pdf_part("data:application/pdf;base64,JVBER")]
    assert sent[1].model_dump() == {"role": "assistant", "content": [audio_part("UklG", "wav")]}
    assert original.content[1].image_url.url == "data:application/pdf;base64,JVBER"  # caller's record untouched


@pytest.mark.parametrize("part_type", ["input_audio", "file", "Image_URL", None])
def test_parts_client_other_types_make_a_raw_message(part_type):
    inner = Inner()
    part = DumpedPart({"type": part_type} if part_type else {})
    asyncio.run(kc.OpenAIPartsClient(inner).chat([msg("user", [part])]))
    sent = inner.calls[0][0][0]
    assert isinstance(sent, kc._RawMessage) and sent.content == [part.dumped]


@pytest.mark.parametrize("messages, error", [
    ([object()], AttributeError),
    ([msg("user", None)], TypeError),
    ([msg("user", 5)], TypeError),
    ([msg("user", [object()])], AttributeError),
])
def test_parts_client_bad_messages_send_nothing(messages, error):
    inner = Inner()
    with pytest.raises(error):
        asyncio.run(kc.OpenAIPartsClient(inner).chat(messages))
    assert inner.calls == []


def test_raw_message_dump_shares_its_list():
    parts = [{"type": "file"}]
    raw = kc._RawMessage(role="user", content=parts)
    first, second = raw.model_dump(), raw.model_dump()
    assert list(first) == ["role", "content"] and first == {"role": "user", "content": parts}
    assert first is not second and first["content"] is parts and second["content"] is parts
    with pytest.raises(TypeError):
        raw.model_dump(True)


# ---- wrappers ---------------------------------------------------------------------------

@pytest.mark.parametrize("wrapper", [kc.LoggingLLMClient, kc.OpenAIPartsClient])
def test_wrappers_pass_attribute_reads_on(wrapper):
    inner = Inner()
    client = wrapper(inner)
    assert client._inner is inner
    assert client.model == "inner-model" and client.calls is inner.calls
    with pytest.raises(AttributeError, match="no_such"):
        client.no_such
    with pytest.raises(TypeError):
        asyncio.run(client.chat([], "second positional"))


@pytest.mark.parametrize("wrapper", [kc.LoggingLLMClient, kc.OpenAIPartsClient])
def test_wrappers_let_errors_through(wrapper, caplog):
    error = LLMError("upstream")
    with caplog.at_level(logging.WARNING, logger="korvel_core.korvel_algo.llm"):
        with pytest.raises(LLMError) as caught:
            asyncio.run(wrapper(Inner(error=error)).chat([msg("user", "q")]))
    assert caught.value is error and caplog.records == []


@pytest.mark.parametrize("finish, content, logged", [
    ("stop", "fine", None),
    (None, "fine", None),
    ("length", "x" * 250, (250, "x" * 200)),
    ("content_filter", None, (0, "")),
    ("length", "", (0, "")),
    ("tool_calls", "short 'quoted'\n", (15, "short 'quoted'\n")),
])
def test_logging_client_warns_on_abnormal_finish(caplog, finish, content, logged):
    reply = ChatResponse(content=content, model="gpt-x", finish_reason=finish)
    inner = Inner(reply=reply)
    with caplog.at_level(logging.WARNING, logger="korvel_core.korvel_algo.llm"):
        out = asyncio.run(kc.LoggingLLMClient(inner).chat([msg("user", "q")], model="gpt-x", anything=1))
    assert out is reply and inner.calls[0][1] == {"model": "gpt-x", "anything": 1}
    if logged is None:
        assert caplog.records == []
        return
    record, = caplog.records
    assert record.levelno == logging.WARNING
    assert record.msg == "llm_non_stop_finish finish_reason=%s model=%s content_len=%d tail=%r"
    assert record.args == (finish, "gpt-x", *logged)
    assert record.getMessage().endswith(f"tail={logged[1]!r}")


# ---- settings and native clients ----------------------------------------------------------

@pytest.mark.parametrize("env, expected", [
    ({}, (None, OPENAI_URL)),
    ({"OPENAI_API_KEY": "", "KORVEL_LLM_ENDPOINT": ""}, ("", OPENAI_URL)),
    ({"OPENAI_API_KEY": " k ", "KORVEL_LLM_ENDPOINT": "http://127.0.0.1:9/v1"}, (" k ", "http://127.0.0.1:9/v1")),
])
def test_openai_settings(clean_env, env, expected):
    for name, value in env.items():
        clean_env.setenv(name, value)
    assert kc._openai_settings() == expected


@pytest.mark.parametrize("url, expected", [
    (OPENAI_URL, True), ("http://proxy.local/api.openai.com/v1", True), ("http://p/?to=api.openai.com", True),
    ("https://API.OPENAI.COM/v1", False), ("http://127.0.0.1:8000/v1", False), ("", False), (None, False),
    ("http://p/\udcff/api.openai.com", True),
])
def test_is_openai_endpoint(url, expected):
    assert kc._is_openai_endpoint(url) is expected


@pytest.fixture
def built_configs(monkeypatch):
    """Replaces build_client; records each configuration and answers an Inner client."""
    configs = []
    monkeypatch.setattr(kc, "build_client", lambda config: configs.append(config) or Inner())
    return configs


def layers(client):
    out = [type(client).__name__]
    while hasattr(type(client), "_inner"):
        client = client._inner
        out.append(type(client).__name__)
    return out


@pytest.mark.parametrize("kwargs, env", [
    ({}, {}),
    ({"api_key": ""}, {"OPENAI_API_KEY": ""}),
    ({"api_key": None, "base_url": "http://127.0.0.1:1/v1"}, {}),
])
def test_build_without_key_raises(clean_env, built_configs, kwargs, env):
    for name, value in env.items():
        clean_env.setenv(name, value)
    with pytest.raises(RuntimeError) as caught:
        kc.build_native_client("m", **kwargs)
    assert str(caught.value) == MISSING_KEY and built_configs == []


def test_build_defaults_to_public_endpoint_with_all_layers(clean_env, built_configs):
    clean_env.setenv("OPENAI_API_KEY", "env-key")
    client = kc.build_native_client("m")
    config, = built_configs
    assert (config.model, config.api_key, config.base_url, config.timeout, config.extra) == (
        "m", "env-key", OPENAI_URL, 60.0, {})
    assert layers(client) == ["LoggingLLMClient", "OpenAIPartsClient", "Inner"]
    assert client.model == "inner-model"


def test_build_arguments_override_environment(clean_env, built_configs):
    clean_env.setenv("OPENAI_API_KEY", "env-key")
    clean_env.setenv("KORVEL_LLM_ENDPOINT", "http://127.0.0.1:1/v1")
    extra = {"top_p": 0.5}
    client = kc.build_native_client("m", api_key="arg-key", base_url="http://127.0.0.1:2/v1", timeout=5,
                                    extra=extra)
    extra["later"] = True
    config = built_configs[0]
    assert (config.api_key, config.base_url, config.timeout, config.extra) == (
        "arg-key", "http://127.0.0.1:2/v1", 5, {"top_p": 0.5})
    assert layers(client) == ["LoggingLLMClient", "Inner"]
    kc.build_native_client("m", api_key="", base_url="")
    assert (built_configs[1].api_key, built_configs[1].base_url) == ("env-key", "http://127.0.0.1:1/v1")


def test_build_options_are_keyword_only(clean_env, built_configs):
    with pytest.raises(TypeError):
        kc.build_native_client("m", "key")


def test_build_errors_are_not_swallowed(clean_env, monkeypatch):
    clean_env.setenv("OPENAI_API_KEY", "k")

    def refuse(config):
        raise ValueError("bad config")

    monkeypatch.setattr(kc, "build_client", refuse)
    with pytest.raises(ValueError, match="bad config"):
        kc.build_native_client("m")


@pytest.fixture
def counted_builds(monkeypatch):
    builds = []

    def build(model, **kwargs):
        builds.append((model, kwargs))
        return Inner()

    monkeypatch.setattr(kc, "build_native_client", build)
    return builds


def test_native_singleton_is_lru_of_eight(counted_builds):
    first = kc._native_singleton("m0")
    assert kc._native_singleton("m0") is first
    for i in range(1, 9):
        kc._native_singleton(f"m{i}")  # the ninth model drops m0, the least recently used
    assert len(counted_builds) == 9
    assert kc._native_singleton("m8") is not None and len(counted_builds) == 9
    again = kc._native_singleton("m0")
    assert again is not first and len(counted_builds) == 10
    assert counted_builds[0] == ("m0", {})


@pytest.mark.parametrize("call", [
    lambda: kc._native_singleton(), lambda: kc._native_singleton("a", "b"), lambda: kc._native_singleton(None),
    lambda: kc._native_singleton(mode="a"), lambda: kc.get_multimodal_llm_client("m"),
])
def test_cache_arguments(counted_builds, call):
    with pytest.raises(TypeError):
        call()
    assert counted_builds == []


def test_native_singleton_model_by_keyword(counted_builds):
    assert kc._native_singleton(model="k") is kc._native_singleton("k") and len(counted_builds) == 1
    assert kc._native_singleton("k\ud83d") is kc._native_singleton("k\ud83d") and len(counted_builds) == 2


def test_native_singleton_keeps_recently_used(counted_builds):
    clients = {f"m{i}": kc._native_singleton(f"m{i}") for i in range(8)}
    kc._native_singleton("m0")  # m0 is now the most recent; m1 goes next
    kc._native_singleton("m8")
    assert kc._native_singleton("m0") is clients["m0"]
    assert kc._native_singleton("m1") is not clients["m1"]


def test_native_singleton_does_not_cache_failures(clean_env, built_configs):
    with pytest.raises(RuntimeError, match="needs an API key"):
        kc._native_singleton("m")
    clean_env.setenv("OPENAI_API_KEY", "now-set")
    client = kc._native_singleton("m")
    assert kc._native_singleton("m") is client and len(built_configs) == 1


def test_multimodal_client_built_once(clean_env, counted_builds):
    clean_env.setenv("KORVEL_MULTIMODAL_MODEL", "vision-1")
    clean_env.setenv("KORVEL_MULTIMODAL_API_KEY", "mm-key")
    clean_env.setenv("KORVEL_MULTIMODAL_BASE_URL", "http://127.0.0.1:3/v1")
    first = kc.get_multimodal_llm_client()
    clean_env.setenv("KORVEL_MULTIMODAL_MODEL", "vision-2")
    assert kc.get_multimodal_llm_client() is first
    assert counted_builds == [("vision-1", {"api_key": "mm-key", "base_url": "http://127.0.0.1:3/v1"})]


def test_multimodal_client_falls_back_to_openai_settings(clean_env, built_configs):
    clean_env.setenv("KORVEL_MULTIMODAL_API_KEY", "")
    clean_env.setenv("OPENAI_API_KEY", "shared-key")
    client = kc.get_multimodal_llm_client()
    config, = built_configs
    assert (config.model, config.api_key, config.base_url, config.timeout, config.extra) == (
        "gpt-4o-mini", "shared-key", OPENAI_URL, 60.0, {})
    assert layers(client) == ["LoggingLLMClient", "OpenAIPartsClient", "Inner"]
    assert client is not kc._native_singleton("gpt-4o-mini")


def test_multimodal_client_failure_is_retried(clean_env, built_configs):
    with pytest.raises(RuntimeError, match="needs an API key"):
        kc.get_multimodal_llm_client()
    clean_env.setenv("KORVEL_MULTIMODAL_API_KEY", "late")
    assert kc.get_multimodal_llm_client().model == "inner-model"


# ---- the native stack against a loopback endpoint -------------------------------------------

@pytest.fixture
def server():
    srv = ChatServer()
    yield srv
    srv.stop()


def test_multimodal_hand_over_end_to_end(clean_env, server, caplog):
    # The OpenAI host name in the path makes this loopback URL count as the OpenAI endpoint.
    clean_env.setenv("KORVEL_MULTIMODAL_BASE_URL", f"http://127.0.0.1:{server.port}/api.openai.com/v1")
    clean_env.setenv("KORVEL_MULTIMODAL_API_KEY", "sk-loopback-secret")
    clean_env.setenv("KORVEL_MULTIMODAL_MODEL", "vision-model")
    server.reply = (200, completion("a cut-off answ", finish_reason="length", model="vision-model"))
    messages = [msg("system", "Describe."),
                msg("user", [TextPart(text="what is it?"), image("data:application/pdf;base64,JVBER"),
                             image("data:audio/mpeg;base64,SUQz"), image("https://example.com/p.png")])]
    with caplog.at_level(logging.WARNING, logger="korvel_core.korvel_algo.llm"):
        reply = asyncio.run(kc.ProviderLLMClient().chat(messages, max_tokens=64, temperature=0.2))
    request, = server.requests
    assert request["path"] == "/api.openai.com/v1/chat/completions"
    assert request["headers"]["Authorization"] == "Bearer sk-loopback-secret"
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["body"] == {
        "model": "vision-model", "max_tokens": 64, "temperature": 0.2,
        "messages": [
            {"role": "system", "content": "Describe."},
            {"role": "user", "content": [
                {"type": "text", "text": "what is it?"},
                pdf_part("data:application/pdf;base64,JVBER"),
                audio_part("SUQz", "mp3"),
                {"type": "image_url", "image_url": {"url": "https://example.com/p.png"}}]}]}
    assert (reply.content, reply.model, reply.finish_reason) == ("a cut-off answ", "vision-model", "length")
    record, = caplog.records
    assert record.getMessage() == ("llm_non_stop_finish finish_reason=length model=vision-model content_len=14 "
                                   "tail='a cut-off answ'")


def test_other_endpoint_gets_parts_unchanged(clean_env, server):
    clean_env.setenv("OPENAI_API_KEY", "k")
    clean_env.setenv("KORVEL_LLM_ENDPOINT", server.base_url)
    clean_env.setenv("KORVEL_ALGO_CLIENT", "native")
    client = kc.get_llm_client("served-model")
    assert layers(client) == ["LoggingLLMClient", "OpenAICompatClient"]
    reply = asyncio.run(client.chat([msg("user", [image("data:application/pdf;base64,JVBER")])],
                                    response_format=None))
    assert server.requests[0]["path"] == "/v1/chat/completions"
    assert server.requests[0]["body"]["messages"][0]["content"] == [
        {"type": "image_url", "image_url": {"url": "data:application/pdf;base64,JVBER"}}]
    assert reply.content == "hello" and reply.finish_reason == "stop"


@pytest.mark.parametrize("status", [401, 500])
def test_http_error_names_status_not_key(clean_env, server, status):
    server.reply = (status, {"error": {"message": "Incorrect API key provided: sk-very-secret"}})
    client = kc.build_native_client("m", api_key="sk-very-secret", base_url=server.base_url)
    with pytest.raises(LLMError) as caught:
        asyncio.run(client.chat([msg("user", "q")]))
    assert f"HTTP {status}" in str(caught.value) and "sk-very-secret" not in str(caught.value)


def test_endpoint_time_out(clean_env, server):
    server.delay = 1.0
    client = kc.build_native_client("m", api_key="k", base_url=server.base_url, timeout=0.2)
    with pytest.raises(LLMError, match="timed out"):
        asyncio.run(client.chat([msg("user", "q")]))


def test_unreachable_endpoint(clean_env, server):
    url = server.base_url
    server.stop()
    client = kc.build_native_client("m", api_key="k", base_url=url)
    with pytest.raises(LLMError, match="failed"):
        asyncio.run(client.chat([msg("user", "q")]))


def test_concurrent_text_chats_share_one_client(chat_calls):
    client = kc.ProviderLLMClient()

    async def many():
        return await asyncio.gather(*(client.chat([msg("user", f"q{i}")]) for i in range(20)))

    replies = asyncio.run(many())
    assert len(replies) == 20 and sorted(c[0][2] for c in chat_calls[0]) == sorted(f"q{i}" for i in range(20))


# ---- the model layer's chat_text behind the text client ---------------------------------------

def render_episode_prompt(conversation):
    from korvel_algo.user_memory.prompts.en.episode import DEFAULT_CUSTOM_INSTRUCTIONS, EPISODE_GENERATION_PROMPT
    from korvel_core.llm import render_prompt

    return render_prompt(EPISODE_GENERATION_PROMPT, conversation_start_time="May 1, 2024",
                         conversation=conversation, custom_instructions=DEFAULT_CUSTOM_INSTRUCTIONS)


class Episode(Record):
    title: str
    content: str


def test_offline_reply_follows_the_prompt_shape(clean_env):
    prompt = render_episode_prompt("Alice: We booked the train to Lyon for Friday.\nBob: I will bring the tickets")
    client = kc.ProviderLLMClient()
    reply = asyncio.run(client.chat([msg("user", prompt)], response_format=Episode))
    assert reply.parsed == Episode(title="We booked the train to Lyon for Friday",
                                   content="Alice said: We booked the train to Lyon for Friday. "
                                           "Bob said: I will bring the tickets.")
    assert asyncio.run(client.chat([msg("user", prompt)])).content == reply.content  # deterministic


def test_offline_reply_to_other_shapes(clean_env):
    from korvel_algo.boundary.prompts.en.chat import BATCH_BOUNDARY_DETECT_PROMPT_EN
    from korvel_algo.clustering.prompts.en.cluster import CLUSTER_LLM_ASSIGN_PROMPT
    from korvel_core.llm import chat_text

    boundary = chat_text("m", "", BATCH_BOUNDARY_DETECT_PROMPT_EN.format(messages="[0] Al: hi\n[1] Bo: bye"), 100)
    assert json.loads(boundary) == {"boundaries": [], "reason": "Al said: hi. Bo said: bye."}
    cluster = chat_text("m", "", CLUSTER_LLM_ASSIGN_PROMPT.format(item="fix the build", clusters="cl_1: tests"), 100)
    assert json.loads(cluster)["cluster_id"] == "new"
    assert chat_text("m", "Be brief.", "<text>\nOne. Two. Three. Four.\n</text>", 50) == "One. Two. Three."


def test_chat_text_uses_a_configured_endpoint(clean_env, server):
    from korvel_core.llm import chat_text

    clean_env.setenv("KORVEL_LLM_ENDPOINT", server.base_url)
    clean_env.setenv("OPENAI_API_KEY", "sk-text")
    server.reply = (200, completion("served text"))
    assert chat_text("gpt-x", "sys", "usr", 33) == "served text"
    body = server.requests[0]["body"]
    assert body == {"model": "gpt-x", "max_tokens": 33,
                    "messages": [{"role": "system", "content": "sys"}, {"role": "user", "content": "usr"}]}


@pytest.mark.parametrize("env", [{"OPENAI_API_KEY": "sk-only-key"}, {"KORVEL_LLM_ENDPOINT": "http://127.0.0.1:9/v1"}])
def test_chat_text_stays_offline_without_key_and_endpoint(clean_env, env):
    from korvel_core.llm import chat_text

    for name, value in env.items():
        clean_env.setenv(name, value)
    assert chat_text("m", "", "<text>\nStill offline.\n</text>", 10) == "Still offline."


def test_prompt_files(tmp_path, monkeypatch):
    import korvel_core.llm as layer

    (tmp_path / "decider.txt").write_text("Question: {question}\n", encoding="utf-8")
    monkeypatch.setattr(layer, "_PROMPTS", tmp_path)
    template = layer.load_prompt("decider")
    assert layer.render_prompt(template, question="why?") == "Question: why?\n"
    with pytest.raises(KeyError):
        layer.render_prompt(template)
    with pytest.raises(FileNotFoundError, match="absent"):
        layer.load_prompt("absent")
    for bad in ("../secrets", "a/b", "", None):
        with pytest.raises(ValueError):
            layer.load_prompt(bad)
