"""korvel_core.knowledge.enrich as a host calls it: raw files, file URIs, concurrent enrichment,
turn text."""

from __future__ import annotations

import asyncio
import base64
import binascii
import contextlib
import gc
import logging
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import types
import weakref

import numpy as np
import pytest

from korvel_algo.types import RawFile
from korvel_core.knowledge import enrich
from korvel_core.knowledge import errors
from korvel_core.knowledge import parse as real_parse
from number_texts import host_int, spaced, text_id

PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    monkeypatch.delenv(enrich.FILE_URI_ALLOW_DIRS_ENV, raising=False)
    monkeypatch.delenv(enrich.FILE_URI_MAX_BYTES_ENV, raising=False)


# ---- the module ----------------------------------------------------------------------------

def test_public_surface_in_order_with_its_constants():
    assert enrich.__all__ == [
        "FILE_URI_MAX_BYTES_ENV", "FILE_URI_ALLOW_DIRS_ENV", "has_unparsed_multimodal", "multimodal_available",
        "require_multimodal", "to_raw_file", "read_file_uri", "build_raw_file", "aenrich_content_items",
        "enrich_content_items", "derive_text", "enrich_turns"]
    assert enrich.FILE_URI_MAX_BYTES_ENV == "KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES"
    assert enrich.FILE_URI_ALLOW_DIRS_ENV == "KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS"
    assert enrich._DEFAULT_FILE_URI_MAX_BYTES == 52428800
    assert enrich._INSTALL_HINT == ("Multimodal input received but korvel_algo.parser is not importable "
                                    "(needs Pillow, httpx, beautifulsoup4, asgiref).")
    assert enrich.log.name == "korvel_core.knowledge.enrich"
    assert enrich.parse is real_parse and enrich.errors is errors and enrich.RawFile is RawFile


# ---- content items -------------------------------------------------------------------------

@pytest.mark.parametrize("items, expected", [
    ([], False),
    ([{"type": "text", "text": "hi"}], False),
    ([{"type": "image", "parsed_content": "a cat"}], False),
    ([{"type": "image", "parsed_content": None}], False),  # the key alone marks it parsed
    ([{"text": "no type"}], True),
    ([{"type": "text"}, {"type": "TEXT"}], True),
    ([{"type": "audio"}], True),
], ids=["empty", "text", "parsed", "parsed-none", "no-type", "upper-text", "audio"])
def test_has_unparsed_multimodal(items, expected):
    assert enrich.has_unparsed_multimodal(items) is expected


@pytest.mark.parametrize("available", [True, False, 0, "yes"])
def test_multimodal_available_is_the_parsers_answer_unchanged(monkeypatch, available):
    monkeypatch.setattr(real_parse, "parser_available", lambda: available)
    assert enrich.multimodal_available() is available
    if available:
        assert enrich.require_multimodal() is None
    else:
        with pytest.raises(errors.MultimodalNotEnabledError) as raised:
            enrich.require_multimodal()
        assert raised.value.args == (enrich._INSTALL_HINT,)


def test_missing_parser_error_is_raised_as_a_raise_statement_would(monkeypatch, raised_by):
    monkeypatch.setattr(real_parse, "parser_available", lambda: False)
    error, handled = raised_by(enrich.require_multimodal)
    assert isinstance(error, errors.MultimodalNotEnabledError)
    assert error.__cause__ is None and not error.__suppress_context__ and error.__context__ is handled
    assert error.__traceback__ is not None


@pytest.mark.parametrize("item, expected", [
    ({"uri": "https://x/a.png", "base64": "!!"}, RawFile(uri="https://x/a.png")),
    ({"uri": "file:///nowhere/a.png"}, RawFile(uri="file:///nowhere/a.png")),
    ({"uri": pathlib.PurePosixPath("/a/b.png")}, RawFile(uri="/a/b.png")),
    ({"uri": "", "base64": "QUJD"}, RawFile(content=b"ABC", extension="", mime="")),
    ({"base64": "QUJD", "ext": "..PnG", "mime": "image/png"}, RawFile(content=b"ABC", extension="png", mime="image/png")),
    ({"base64": b"QU\nJD", "ext": 7, "mime": None}, RawFile(content=b"ABC", extension="7", mime="")),
    ({"base64": bytearray(b"QUJD")}, RawFile(content=b"ABC", extension="", mime="")),
    ({"base64": memoryview(b"xQUJDx")[1:5]}, RawFile(content=b"ABC", extension="", mime="")),
], ids=["uri-wins", "file-uri-handed-on", "uri-text-form", "empty-uri", "ext-and-mime", "bytes-with-break",
        "bytearray", "memoryview"])
def test_to_raw_file(item, expected):
    before = dict(item)
    assert enrich.to_raw_file(item) == expected
    assert item == before


@pytest.mark.parametrize("payload", [
    "QUJD", "QUJDRA==", "QUJDREU=", "QUJD\nREVG\r\n", "Q U J D", "QUJDRA==garbage", "=QUJD", "QU=JD", "QUJ=D",
    "QUJDRA=\n=", "QQ==QUJD", "Q=Q=Q=Q", "!@#$", base64.b64encode(bytes(range(256)) * 50).decode(),
    base64.encodebytes(PNG * 40).decode(), b"Q\xffU\x80JD",
    # Buffers whose bytes are not one block in order: read in their order, never beside them.
    memoryview(b"Q-U-J-D-").cast("B")[::2], memoryview(b"==DJUQ")[::-1],
    memoryview(np.broadcast_to(np.frombuffer(b"QUJD", dtype=np.uint8), (3, 4))), memoryview(b"DJUQ" * (1 << 20))[::-1],
], ids=lambda p: type(p).__name__ if not isinstance(p, (str, bytes)) else None)
def test_base64_decodes_as_the_hosts_decoder(payload):
    assert enrich.to_raw_file({"base64": payload}).content == base64.b64decode(payload)


@pytest.mark.parametrize("payload, error, message", [
    ("QUJDRA", binascii.Error, "Incorrect padding"),
    ("QUJDR", binascii.Error,
     "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"),
    ("QUJD\u00e9", ValueError, "string argument should contain only ASCII characters"),
    ("QQ==\ud800", ValueError, "string argument should contain only ASCII characters"),
    (12, TypeError, "argument should be a bytes-like object or ASCII string, not 'int'"),
])
def test_undecodable_payload_fails_as_the_hosts_decoder(payload, error, message):
    with pytest.raises(error) as raised:
        enrich.to_raw_file({"base64": payload, "ext": "png"})
    assert type(raised.value) is error and str(raised.value) == message
    with pytest.raises(error):
        base64.b64decode(payload)


@pytest.mark.parametrize("item, shown", [
    ({}, "None"),
    ({"type": "image"}, "'image'"),
    ({"type": "it's", "uri": "", "base64": b""}, "\"it's\""),
    ({"type": "a\ud800"}, "'a\\ud800'"),
    ({"type": 3}, "3"),
])
def test_item_without_a_source_names_its_type(item, shown):
    for convert in (enrich.to_raw_file, enrich.build_raw_file):
        with pytest.raises(ValueError) as raised:
            convert(item)
        assert str(raised.value) == f"content item has neither uri nor base64 (type={shown})"


def test_build_raw_file_reads_a_file_uri(tmp_path):
    (tmp_path / "photo.JPG").write_bytes(PNG)
    for uri, ext, mime, extension in [
        ((tmp_path / "photo.JPG").as_uri(), None, None, "jpg"),
        ("FILE://localhost" + str(tmp_path / "photo.JPG"), ".PNG", "image/png", "png"),
    ]:
        item = {"type": "image", "uri": uri, "ext": ext, "mime": mime, "base64": "ignored"}
        assert enrich.build_raw_file(item) == RawFile(content=PNG, extension=extension, mime=mime or "")
        assert enrich.to_raw_file(item) == RawFile(uri=uri)


def test_uri_the_splitter_refuses_fails_the_scheme_test_of_any_uri():
    item = {"uri": "https://[::1/a.png"}
    with pytest.raises(ValueError, match=r"^Invalid IPv6 URL$"):
        enrich.build_raw_file(item)
    assert enrich.to_raw_file(item) == RawFile(uri="https://[::1/a.png")


# ---- file URIs -----------------------------------------------------------------------------

@pytest.fixture
def tree(tmp_path, monkeypatch):
    """tmp/root/{a.png, secret.txt, sub/, link_out -> ../outside/secret.txt, link_dir -> ../outside/inner},
    tmp/rootc/x.txt, tmp/outside/{secret.txt, inner/, link_in -> ../root/a.png}, tmp/with space.txt;
    cwd and HOME are tmp."""
    base = tmp_path.resolve()
    (base / "root" / "sub").mkdir(parents=True)
    (base / "rootc").mkdir()
    (base / "outside" / "inner").mkdir(parents=True)
    (base / "root" / "a.png").write_bytes(b"PNG!")
    (base / "root" / "secret.txt").write_bytes(b"lexical")  # what a ".." after link_dir must not read
    (base / "rootc" / "x.txt").write_bytes(b"x")
    (base / "outside" / "secret.txt").write_bytes(b"secret")
    (base / "with space.txt").write_bytes(b"spaced")
    (base / "root" / "link_out").symlink_to("../outside/secret.txt")
    (base / "root" / "link_dir").symlink_to("../outside/inner")
    (base / "outside" / "link_in").symlink_to("../root/a.png")
    monkeypatch.chdir(base)
    monkeypatch.setenv("HOME", str(base))
    return base


@pytest.mark.parametrize("uri, name", [
    ("file://{b}/root/a.png", "root/a.png"),
    ("file://localhost{b}/root/a.png", "root/a.png"),
    ("file:{b}/root/a.png", "root/a.png"),
    ("file://{b}/with%20space.txt", "with space.txt"),
    ("file://{b}/root/a.png?query#fragment", "root/a.png"),
    ("file://{b}/root/sub/../a.png", "root/a.png"),
    ("file://{b}/outside/link_in", "root/a.png"),
    ("file://{b}/root/link_dir/../secret.txt", "outside/secret.txt"),
    ("file:root/a.png", "root/a.png"),
    ("file:~/root/a.png", "root/a.png"),
    ("{b}/root/a.png", "root/a.png"),
    ("https:///{b}/root/a.png", "root/a.png"),
], ids=["three-slashes", "localhost", "no-authority", "escaped-space", "query-dropped", "dot-dot", "link",
        "dot-dot-after-link", "relative", "home", "bare-path", "other-scheme"])
def test_file_uri_names_one_resolved_file(tree, uri, name):
    uri = uri.format(b=tree)
    assert enrich._resolve_file_uri(uri) == tree / name
    assert enrich._validated_file_path(uri) == tree / name
    assert enrich.read_file_uri(uri)[0] == (tree / name).read_bytes()


@pytest.mark.parametrize("uri, allow, cap, message", [
    ("file://example.com/x", None, None, "file uri with remote host not supported: 'example.com'"),
    ("file://localhost:80{b}/root/a.png", None, None, "file uri with remote host not supported: 'localhost:80'"),
    ("file://LOCALHOST{b}/root/a.png", None, None, "file uri with remote host not supported: 'LOCALHOST'"),
    ("file://{b}/root/a%00.png", None, None, "lstat: embedded null character in path"),
    ("file://{b}/root/sub", None, None, "file uri target is not a regular file: {b}/root/sub"),
    ("file://{b}/outside", "{b}/root", None, "file uri target is not a regular file: {b}/outside"),
    ("file://{b}/outside/secret.txt", "{b}/root", None, "outside:{b}/outside/secret.txt"),
    ("file://{b}/rootc/x.txt", "{b}/root", None, "outside:{b}/rootc/x.txt"),
    ("file://{b}/root/link_out", "{b}/root", None, "outside:{b}/outside/secret.txt"),
    ("file://{b}/root/../outside/secret.txt", "{b}/root", None, "outside:{b}/outside/secret.txt"),
    ("file://{b}/root/sub%2F..%2F..%2Foutside%2Fsecret.txt", "{b}/root", None, "outside:{b}/outside/secret.txt"),
    ("file://{b}/root/link_dir/../secret.txt", "{b}/root", None, "outside:{b}/outside/secret.txt"),
    ("file://{b}/root/missing/../a.png", "{b}/root", None,
     "cannot resolve file uri 'file://{b}/root/missing/../a.png': [Errno 2] No such file or directory: "
     "'{b}/root/missing'"),
    ("file://{b}/root/a.png", " {b}/root", None, "outside:{b}/root/a.png"),
    ("file://{b}/root/a.png", None, "3",
     "file uri target too large: 4 bytes (cap 3; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)"),
    ("file://{b}/root/a.png", None, "-1",
     "file uri target too large: 4 bytes (cap -1; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)"),
    ("file://{b}/root/a.png", None, "4 KB", "invalid literal for int() with base 10: '4 KB'"),
], ids=["remote", "port", "upper-localhost", "nul", "directory", "directory-outside", "outside", "prefix-sibling",
        "link-pointing-out", "dot-dot-out", "escaped-separators-out", "dot-dot-after-link-out",
        "dot-dot-after-missing", "root-with-leading-space", "one-over-cap",
        "negative-cap", "cap-not-integer"])
def test_file_uri_refused(tree, monkeypatch, uri, allow, cap, message):
    if allow is not None:
        monkeypatch.setenv(enrich.FILE_URI_ALLOW_DIRS_ENV, allow.format(b=tree))
    if cap is not None:
        monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, cap)
    if message.startswith("outside:"):
        message = (f"file uri {message[8:]} is outside the allowed roots "
                   "(set KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS to permit it)")
    with pytest.raises(ValueError) as raised:
        enrich.read_file_uri(uri.format(b=tree))
    assert type(raised.value) is ValueError and str(raised.value) == message.format(b=tree)
    item = {"type": "image", "uri": uri.format(b=tree)}
    with pytest.raises(ValueError):
        enrich.build_raw_file(item)
    assert item == {"type": "image", "uri": uri.format(b=tree)}


@pytest.mark.parametrize("uri, allow, cap", [
    ("file://{b}/outside/secret.txt", None, None),
    ("file://{b}/root/sub/../a.png", "{b}/root/", None),
    ("file://{b}/outside/link_in", "{b}/root", None),
    ("file://{b}/outside/secret.txt", "{b}/root:{b}/outside", None),
    ("file://{b}/root/a.png", "~/root", None),
    ("file://{b}/root/a.png", "root", None),
    ("file://{b}/root/a.png", "  ::{b}/root:", None),
    ("file://{b}/outside/secret.txt", ":::", None),
    ("file://{b}/root/a.png", None, "4"),
    ("file://{b}/root/a.png", None, " +0_04\n"),
    ("file://{b}/root/a.png", None, ""),
], ids=["no-roots", "root-trailing-slash", "link-pointing-in", "second-root", "root-under-home", "relative-root",
        "blank-entries", "only-separators", "exactly-the-cap", "cap-as-int-reads-it", "empty-cap"])
def test_file_uri_accepted(tree, monkeypatch, uri, allow, cap):
    if allow is not None:
        monkeypatch.setenv(enrich.FILE_URI_ALLOW_DIRS_ENV, allow.format(b=tree))
    if cap is not None:
        monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, cap)
    uri = uri.format(b=tree)
    assert enrich.read_file_uri(uri)[0] == pathlib.Path(enrich._validated_file_path(uri)).read_bytes()


SIZE_CAPS = ["4", " +0_04\n", "\u0664", "3", "-1", "4 KB", "0x10", "0" * 4299 + "4", "0" * 5000 + "4", "0" * 5000 + "3",
             "9" * 5000, "--" + "0" * 5000]


@pytest.mark.parametrize("limit", [4300, 6000, 0])
@pytest.mark.parametrize("cap", SIZE_CAPS, ids=[f"{c[:8]!r}x{len(c)}" for c in SIZE_CAPS])
def test_the_size_cap_reads_as_int_does(tree, monkeypatch, int_digit_limit, cap, limit):
    int_digit_limit(limit)  # the host's limit in force when the file is read is the one that counts
    monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, cap)
    uri = f"file://{tree}/root/a.png"  # 4 bytes
    try:
        cap_bytes = int(cap)
    except ValueError as e:
        with pytest.raises(ValueError, match="^" + re.escape(str(e)) + "$"):
            enrich.read_file_uri(uri)
        return
    if cap_bytes >= 4:
        assert enrich.read_file_uri(uri) == (b"PNG!", "png")
    else:
        with pytest.raises(ValueError, match=re.escape(f"too large: 4 bytes (cap {cap_bytes};")):
            enrich.read_file_uri(uri)


@pytest.mark.parametrize("cap", spaced("4"), ids=text_id)
def test_the_size_cap_takes_the_white_space_int_takes(tree, monkeypatch, cap):
    monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, cap)
    uri = f"file://{tree}/root/a.png"  # 4 bytes
    if host_int(cap) is None:
        with pytest.raises(ValueError, match=re.escape(f"invalid literal for int() with base 10: {cap!r}")):
            enrich.read_file_uri(uri)
    else:
        assert enrich.read_file_uri(uri) == (b"PNG!", "png")


def test_settings_are_read_at_every_call(tree, monkeypatch):
    uri = f"file://{tree}/root/a.png"
    assert enrich.read_file_uri(uri) == (b"PNG!", "png")
    monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, "1")
    with pytest.raises(ValueError, match="too large"):
        enrich.read_file_uri(uri)
    monkeypatch.setenv(enrich.FILE_URI_MAX_BYTES_ENV, "10")
    monkeypatch.setenv(enrich.FILE_URI_ALLOW_DIRS_ENV, str(tree / "outside"))
    with pytest.raises(ValueError, match="outside the allowed roots"):
        enrich.read_file_uri(uri)


@pytest.mark.parametrize("uri, hint, extension", [
    ("root/a.png", None, "png"),
    ("root/a.png", "..JPEG", "jpeg"),
    ("root/a.png", "", "png"),
    ("outside/link_in", None, "png"),
    ("with space.txt", None, "txt"),
])
def test_read_file_uri_extension(tree, uri, hint, extension):
    content, ext = enrich.read_file_uri(f"file:{uri.replace(' ', '%20')}", ext_hint=hint)
    assert ext == extension and content == (tree / uri).read_bytes()


def test_resolution_failure_chains_as_a_raise_from_would(tree, raised_by):
    error, handled = raised_by(lambda: enrich.read_file_uri(f"file://{tree}/missing.png"))
    assert isinstance(error, ValueError) and isinstance(error.__cause__, FileNotFoundError)
    assert error.__suppress_context__ and error.__traceback__ is not None
    assert error.__context__ is (error.__cause__ if handled is None else handled)


def test_resolution_failure_is_a_value_error_from_the_operating_systems_error(tree):
    for name, cause in [("missing.png", FileNotFoundError), ("root/a.png/x", NotADirectoryError)]:
        uri = f"file://{tree}/{name}"
        with pytest.raises(ValueError) as raised:
            enrich.read_file_uri(uri)
        assert str(raised.value).startswith(f"cannot resolve file uri {uri!r}: [Errno ")
        assert isinstance(raised.value.__cause__, cause)
    (tree / "loop").symlink_to("loop")
    with pytest.raises(ValueError) as raised:
        enrich._resolve_file_uri(f"file://{tree}/loop")
    assert isinstance(raised.value.__cause__, OSError)


def test_unknown_home_directory_is_a_runtime_error(tree):
    with pytest.raises(RuntimeError, match=r"^Could not determine home directory\.$"):
        enrich.read_file_uri("file:~korvel-no-such-user/a.png")


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_unreadable_file_fails_with_the_operating_systems_error_after_the_checks(tree):
    (tree / "root" / "a.png").chmod(0)
    with pytest.raises(PermissionError):
        enrich.read_file_uri(f"file://{tree}/root/a.png")


def test_file_names_that_are_not_utf8_are_named_as_the_host_names_them(tmp_path):
    base = os.fsencode(tmp_path.resolve())
    with open(base + b"/n\xffx.png", "wb") as f:
        f.write(b"abc")
    os.mkdir(base + b"/d\xfe")
    text = os.fsdecode(base)
    assert enrich.read_file_uri(f"file://{text}/n\udcffx.png") == (b"abc", "png")
    assert enrich._resolve_file_uri(f"file://{text}/n\udcffx.png") == pathlib.Path(f"{text}/n\udcffx.png")
    with pytest.raises(ValueError) as raised:
        enrich.read_file_uri(f"file://{text}/d\udcfe")
    assert str(raised.value) == f"file uri target is not a regular file: {text}/d\udcfe"
    with pytest.raises(ValueError, match=r"can't encode character '\\ud800' in position \d+: surrogates not allowed"):
        enrich.read_file_uri(f"file://{text}/a\ud800")


def test_file_uri_functions_take_a_str():
    with pytest.raises(TypeError):
        enrich.read_file_uri(b"file:///etc/hostname")
    with pytest.raises(TypeError):
        enrich.read_file_uri("file:///etc/hostname", "txt")  # the hint is keyword-only
    assert enrich._is_file_uri("FILE:x") and not enrich._is_file_uri("/etc/hostname")


# ---- concurrent enrichment -----------------------------------------------------------------

class FakeParser:
    """Stands in for the knowledge layer's parse module: records each parse and its client."""

    def __init__(self, available=True, fail=(), delay=0.0):
        self.available = available
        self.fail = dict(fail)  # content -> exception to raise
        self.delay = delay
        self.calls = []
        self.running = 0
        self.peak = 0
        self.cancelled = []

    def parser_available(self):
        if self.available is None:
            raise AssertionError("the parser stack was checked")
        return self.available

    async def aparse_raw_file(self, raw_file, *, llm=None):
        self.calls.append((raw_file, llm))
        self.running += 1
        self.peak = max(self.peak, self.running)
        try:
            await asyncio.sleep(self.delay.get(raw_file.content, 0) if isinstance(self.delay, dict) else self.delay)
        except asyncio.CancelledError:
            self.cancelled.append(raw_file.content)
            raise
        finally:
            self.running -= 1
        if raw_file.content in self.fail:
            raise self.fail[raw_file.content]
        return types.SimpleNamespace(text="text of " + raw_file.content.decode())


@pytest.fixture
def parser(monkeypatch):
    fake = FakeParser()
    monkeypatch.setattr(enrich, "parse", fake)
    return fake


def image(word: str, **more) -> dict:
    return {"type": "image", "base64": base64.b64encode(word.encode()).decode(), **more}


@pytest.mark.parametrize("items", [
    [],
    [{"type": "text", "text": "only text"}],
    [{"type": "image", "parsed_content": "done"}, {"type": "audio", "parsed_content": None}],
], ids=["empty", "text", "parsed"])
def test_nothing_to_parse_checks_nothing_and_changes_nothing(parser, items):
    parser.available = None
    before = [dict(i) for i in items]
    enrich.enrich_content_items(items)
    assert items == before and parser.calls == []


def test_missing_parser_stack_fails_before_any_item(parser):
    parser.available = False
    items = [image("a")]
    with pytest.raises(errors.MultimodalNotEnabledError, match="korvel_algo.parser is not importable"):
        enrich.enrich_content_items(items)
    assert items == [image("a")] and parser.calls == []


def test_parses_each_target_with_the_callers_client(parser):
    client = object()
    items = [{"type": "text", "text": "t"}, image("a", name="A"), {"type": "audio", "parsed_content": "x"},
             {"base64": base64.b64encode(b"b").decode(), "ext": ".WAV", "mime": "audio/wav"}]
    enrich.enrich_content_items(items, llm=client)
    assert [(raw.content, raw.extension, raw.mime, llm) for raw, llm in parser.calls] == [
        (b"a", "", "", client), (b"b", "wav", "audio/wav", client)]
    assert items[1] == {**image("a", name="A"), "parsed_content": "text of a", "parse_status": "success"}
    assert list(items[3])[-2:] == ["parsed_content", "parse_status"]
    assert items[2] == {"type": "audio", "parsed_content": "x"}


@pytest.mark.parametrize("max_concurrency, peak", [(None, 4), (2, 2), (1, 1), (0, 1), (-5, 1), (2.9, 2), ("3", 3),
                                                   (10 ** 30, 6)])
def test_parses_at_most_max_concurrency_at_once(parser, max_concurrency, peak):
    parser.delay = 0.01
    items = [image(str(i)) for i in range(6)]
    kwargs = {} if max_concurrency is None else {"max_concurrency": max_concurrency}
    enrich.enrich_content_items(items, **kwargs)
    assert parser.peak == peak
    assert [raw.content for raw, _ in parser.calls] == [str(i).encode() for i in range(6)]
    assert all(item["parse_status"] == "success" for item in items)


def test_service_failure_marks_the_item_and_a_later_call_parses_it_again(parser, caplog):
    class Overloaded(errors.LLMServiceError):
        pass

    parser.fail = {b"b": Overloaded("busy")}
    items = [image("a"), image("b", type="audio"), image("c")]
    with caplog.at_level(logging.WARNING, logger="korvel_core.knowledge.enrich"):
        enrich.enrich_content_items(items)
    assert items[1] == {**image("b", type="audio"), "parse_status": "failed", "parse_error": "LLMError"}
    assert [r.getMessage() for r in caplog.records] == ["multimodal_parse_failed content_type=audio"]
    assert items[0]["parse_status"] == items[2]["parse_status"] == "success"

    parser.fail = {}
    parser.calls.clear()
    enrich.enrich_content_items(items)
    assert [raw.content for raw, _ in parser.calls] == [b"b"]
    assert items[1] == {**image("b", type="audio"), "parse_status": "success", "parse_error": "LLMError",
                        "parsed_content": "text of b"}


def test_failure_warning_shows_a_missing_type_as_none(parser, caplog):
    parser.fail = {b"x": errors.LLMServiceError("down")}
    with caplog.at_level(logging.WARNING, logger="korvel_core.knowledge.enrich"):
        enrich.enrich_content_items([{"base64": base64.b64encode(b"x").decode()}])
    assert [r.getMessage() for r in caplog.records] == ["multimodal_parse_failed content_type=None"]


def test_empty_parsed_text_still_marks_the_item_parsed(monkeypatch):
    async def empty(raw_file, *, llm=None):
        return types.SimpleNamespace(text="")

    monkeypatch.setattr(real_parse, "aparse_raw_file", empty)
    items = [image("a")]
    enrich.enrich_content_items(items)
    assert items[0]["parsed_content"] == "" and not enrich.has_unparsed_multimodal(items)


@pytest.mark.parametrize("bad, message", [
    ({"type": "image", "base64": "QUJDR"},
     "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"),
    ({"text": "no type, no source"}, "content item has neither uri nor base64 (type=None)"),
    ({"type": "image", "uri": "file:///korvel/missing.png"}, "cannot resolve file uri 'file:///korvel/missing.png'"),
], ids=["undecodable", "no-source", "missing-file"])
def test_item_that_cannot_become_a_raw_file_ends_the_call(parser, bad, message):
    items = [image("a"), bad, image("c")]
    with pytest.raises(errors.UnsupportedModalityError) as raised:
        enrich.enrich_content_items(items, max_concurrency=1)
    assert str(raised.value).startswith(message)
    assert isinstance(raised.value.__cause__, ValueError)
    assert items[0]["parse_status"] == "success"  # finished before the bad item was built
    assert "parse_status" not in items[1] and "parse_status" not in items[2]
    assert [raw.content for raw, _ in parser.calls] == [b"a"]


def test_parses_in_flight_are_cancelled_when_the_call_ends_with_an_error(parser):
    parser.delay = {b"a": 10, b"b": 0.01}
    items = [image("a"), image("b"), {"type": "image"}]
    with pytest.raises(errors.UnsupportedModalityError):
        enrich.enrich_content_items(items, max_concurrency=2)
    assert parser.cancelled == [b"a"]
    assert [item.get("parse_status") for item in items] == [None, "success", None]


@pytest.mark.parametrize("error", [KeyError("boom"), errors.UnsupportedModalityError("from the parser"),
                                   ValueError("parser's own value error")])
def test_other_parser_errors_propagate_unchanged(parser, error):
    parser.fail = {b"a": error}
    with pytest.raises(type(error)) as raised:
        enrich.enrich_content_items([image("a")])
    assert raised.value is error


def test_read_errors_propagate_unchanged(parser, monkeypatch):
    def unreadable(item):
        raise PermissionError(13, "Permission denied", "/x")

    monkeypatch.setattr(enrich, "build_raw_file", unreadable)
    with pytest.raises(PermissionError):
        enrich.enrich_content_items([image("a")])
    assert parser.calls == []


def test_build_raw_file_and_the_error_classes_are_read_at_call_time(parser, monkeypatch):
    class Unsupported(Exception):
        pass

    monkeypatch.setattr(enrich, "build_raw_file", lambda item: RawFile(content=b"z", extension="", mime=""))
    items = [{"type": "image"}]
    enrich.enrich_content_items(items)
    assert items[0]["parsed_content"] == "text of z"

    monkeypatch.setattr(enrich, "build_raw_file", lambda item: int("x"))
    monkeypatch.setattr(enrich, "errors", types.SimpleNamespace(UnsupportedModalityError=Unsupported,
                                                                LLMServiceError=errors.LLMServiceError))
    with pytest.raises(Unsupported, match="invalid literal"):
        enrich.enrich_content_items([{"type": "image"}])


def test_parser_may_answer_with_any_awaitable(monkeypatch):
    def future_parse(raw_file, *, llm=None):
        future = asyncio.get_running_loop().create_future()
        future.get_loop().call_soon(future.set_result, types.SimpleNamespace(text="from a future"))
        return future

    monkeypatch.setattr(real_parse, "aparse_raw_file", future_parse)
    items = [image("a"), image("b")]
    enrich.enrich_content_items(items, max_concurrency=1)
    assert [item["parsed_content"] for item in items] == ["from a future"] * 2


def test_aenrich_is_a_coroutine_that_runs_beside_others(parser):
    parser.delay = 0.01
    first, second = [image("a"), image("b")], [image("c")]

    async def main():
        coro = enrich.aenrich_content_items(first, max_concurrency=1)
        assert asyncio.iscoroutine(coro)
        return await asyncio.gather(coro, enrich.aenrich_content_items(second))

    assert asyncio.run(main()) == [None, None]
    assert [i["parsed_content"] for i in first + second] == ["text of a", "text of b", "text of c"]


def test_cancelling_aenrich_cancels_its_parses(parser):
    parser.delay = 10

    async def main():
        task = asyncio.ensure_future(enrich.aenrich_content_items([image("a"), image("b")]))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0)

    asyncio.run(main())
    assert sorted(parser.cancelled) == [b"a", b"b"]


# ---- the tasks of one call ------------------------------------------------------------------

async def answers_at_once(word):
    return types.SimpleNamespace(text="text of " + word)


async def answers_after_a_turn(word):
    await asyncio.sleep(0)
    return types.SimpleNamespace(text="text of " + word)


async def answers_late(word):
    await asyncio.sleep(10)


async def fails_at_once(word):
    raise KeyError(word)


async def fails_after_a_turn(word):
    await asyncio.sleep(0)
    raise KeyError(word)


async def fails_on_cancellation(word):
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        raise RuntimeError(word) from None


def scripted(monkeypatch, plan: dict, started: list | None = None):
    """Replaces the parser: the parse of the item with base64 payload `word` runs plan[word](word);
    each parse task is appended to `started` (as a weak reference)."""
    async def parse(raw_file, *, llm=None):
        if started is not None:
            started.append(weakref.ref(asyncio.current_task()))
        word = raw_file.content.decode()
        return await plan[word](word)

    monkeypatch.setattr(real_parse, "aparse_raw_file", parse)


def test_each_parse_runs_to_its_first_wait_before_the_next_item_is_built(parser, monkeypatch):
    parses_at_build = []

    def recording_build(item):
        parses_at_build.append(len(parser.calls))
        return enrich.to_raw_file(item)

    monkeypatch.setattr(enrich, "build_raw_file", recording_build)
    enrich.enrich_content_items([image("a"), image("b"), image("c")])
    assert parses_at_build == [0, 1, 2]


def test_outcomes_are_written_in_the_order_the_parses_finish(parser, caplog):
    parser.delay = {b"a": 0.06, b"b": 0.01, b"c": 0.03}
    parser.fail = {word: errors.LLMServiceError("down") for word in parser.delay}
    items = [image("a", type="a"), image("b", type="b"), image("c", type="c")]
    with caplog.at_level(logging.WARNING, logger="korvel_core.knowledge.enrich"):
        enrich.enrich_content_items(items)
    assert [r.getMessage()[-1] for r in caplog.records] == ["b", "c", "a"]


def test_parses_that_never_wait_are_taken_without_a_turn_of_the_event_loop(monkeypatch):
    scripted(monkeypatch, dict.fromkeys("abcde", answers_at_once))
    items = [image(word) for word in "abcde"]

    async def main():
        parsed_at_next_turn = []
        asyncio.get_running_loop().call_soon(lambda: parsed_at_next_turn.append(sum("parsed_content" in i for i in items)))
        await enrich.aenrich_content_items(items, max_concurrency=2)
        await asyncio.sleep(0)
        return parsed_at_next_turn

    assert asyncio.run(main()) == [5]


def test_the_first_parse_to_fail_ends_the_call_with_its_own_error(parser):
    parser.delay = {b"a": 0.05, b"b": 0.01, b"c": 10}
    parser.fail = {b"a": KeyError("started first, fails later"), b"b": ValueError("fails first")}
    items = [image("a"), image("b"), image("c"), image("d")]
    with pytest.raises(ValueError, match="fails first") as raised:
        enrich.enrich_content_items(items, max_concurrency=3)
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    assert [raw.content for raw, _ in parser.calls] == [b"a", b"b", b"c"]
    assert [item.get("parse_status") for item in items] == [None, None, None, None]


@pytest.mark.parametrize("ending, cancelled", [(KeyError, [b"a", b"c"]), (asyncio.CancelledError, [b"a", b"c", b"d"])])
def test_parses_still_running_are_cancelled_before_the_call_returns(parser, ending, cancelled):
    parser.delay = {b"a": 10, b"b": 0.01, b"c": 10, b"d": 10}
    if ending is KeyError:
        parser.fail = {b"b": KeyError("b")}
    items = [image("a"), image("b"), image("c"), image("d")]

    async def main():
        call = asyncio.ensure_future(enrich.aenrich_content_items(items, max_concurrency=3))
        if ending is asyncio.CancelledError:
            await asyncio.sleep(0.05)
            call.cancel()
        with pytest.raises(ending):
            await call
        await asyncio.sleep(0)
        return sorted(parser.cancelled)  # before asyncio.run cancels what is left

    assert asyncio.run(main()) == cancelled


@pytest.mark.parametrize("plan", [
    {"a": fails_at_once, "b": fails_at_once},
    {"a": fails_after_a_turn, "b": fails_after_a_turn},
    {"a": fails_after_a_turn, "b": fails_on_cancellation},
    {"a": fails_after_a_turn, "b": answers_at_once, "c": fails_on_cancellation},
], ids=["both-at-once", "both-in-one-turn", "error-on-cancellation", "finished-and-error-on-cancellation"])
def test_errors_of_parses_left_behind_are_retrieved_not_logged(monkeypatch, caplog, plan):
    scripted(monkeypatch, plan)

    async def main():
        with pytest.raises(KeyError, match="a"):
            await enrich.aenrich_content_items([image(word) for word in plan], max_concurrency=len(plan))
        await asyncio.sleep(0.01)  # the cancelled parses end

    with caplog.at_level(logging.DEBUG, logger="asyncio"):
        asyncio.run(main())
        gc.collect()
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio" and r.levelno >= logging.WARNING] == []


def test_a_parse_that_cannot_be_cancelled_leaves_the_first_error_to_the_caller(monkeypatch):
    class Stubborn(asyncio.Future):
        def cancel(self, msg=None):
            raise RuntimeError("cannot be cancelled")

    def parse(raw_file, *, llm=None):
        return Stubborn() if raw_file.content == b"a" else fails_after_a_turn("b")

    monkeypatch.setattr(real_parse, "aparse_raw_file", parse)
    with pytest.raises(KeyError, match="b"):
        enrich.enrich_content_items([image("a"), image("b")])


@pytest.mark.parametrize("plan, ending", [
    ({"a": answers_at_once, "b": answers_after_a_turn, "c": answers_at_once, "d": answers_after_a_turn}, None),
    ({"a": answers_at_once, "b": answers_late, "c": fails_after_a_turn, "d": answers_late}, KeyError),
    ({"a": answers_after_a_turn, "b": answers_late, "c": answers_late}, asyncio.CancelledError),
], ids=["completes", "fails", "cancelled"])
def test_a_call_keeps_no_reference_to_its_tasks_or_arguments(monkeypatch, plan, ending):
    made = []  # weak references to the call's task, its parse tasks and every future of the loop
    scripted(monkeypatch, plan, made)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            future = super().create_future()
            made.append(weakref.ref(future))
            return future

    client, items = object(), [image(word) for word in plan]
    counts = [sys.getrefcount(client), sys.getrefcount(items)] + [sys.getrefcount(item) for item in items]

    async def main():
        call = asyncio.ensure_future(enrich.aenrich_content_items(items, max_concurrency=3, llm=client))
        made.append(weakref.ref(call))
        await asyncio.sleep(0.01)
        if ending is asyncio.CancelledError:
            call.cancel()
        with pytest.raises(ending) if ending else contextlib.nullcontext():
            await call
        await asyncio.sleep(0.01)  # the cancelled parses end

    asyncio.run(main(), loop_factory=Loop)
    gc.collect()
    assert len(made) > len(plan) and [ref for ref in made if ref() is not None] == []
    assert [sys.getrefcount(client), sys.getrefcount(items)] + [sys.getrefcount(item) for item in items] == counts


def test_sync_entry_points_refuse_a_running_event_loop(parser):
    async def main():
        with pytest.raises(RuntimeError):
            enrich.enrich_content_items([image("a")])
        with pytest.raises(RuntimeError):
            enrich.enrich_turns([{"content_items": [image("a")]}])

    asyncio.run(main())


# ---- turn text -----------------------------------------------------------------------------

@pytest.mark.parametrize("items, expected", [
    ([], ("", 0)),
    ([{"type": "text", "text": "T"}, {"type": "note", "name": "N", "parsed_content": "P"}], ("T\n[NOTE: N]\nP", 0)),
    ([{"type": "note", "parsed_content": "P"}], ("[NOTE]\nP", 0)),
    ([{"type": "image", "parsed_content": ""}], ("[IMAGE]\n", 0)),
    ([{"type": "image"}, {"type": "image", "parsed_content": None}], ("", 2)),
    ([{"type": "text"}, {"type": "text", "text": ""}, {"type": "text", "text": "x"}], ("x", 0)),
    ([{"type": "TEXT", "text": "ignored", "parsed_content": "p"}], ("[TEXT]\np", 0)),
    ([{"text": "no type"}, {"type": "", "text": "empty type"}], ("no type\nempty type", 0)),
    ([{"type": "straße", "parsed_content": 42, "name": 7}], ("[STRASSE: 7]\n42", 0)),
    ([{"type": "file", "parsed_content": "half \ud83d emoji"}], ("[FILE]\nhalf \ud83d emoji", 0)),
], ids=["empty", "text-and-named-note", "unnamed", "empty-parsed", "unparsed", "text-without-text", "upper-text",
        "missing-type-is-text", "text-forms", "lone-surrogate"])
def test_derive_text(items, expected):
    before = [dict(i) for i in items]
    assert enrich.derive_text(items) == expected
    assert items == before


def test_enrich_turns_rewrites_content_and_counts_turns_with_items(parser):
    parser.fail = {b"bad": errors.LLMServiceError("down")}
    turns = [
        {"role": "user", "content": "no items"},
        {"role": "user", "content_items": []},
        {"role": "user", "content_items": ({"type": "text", "text": "tuple"},), "content": "kept"},
        {"role": "user", "content": "old", "content_items": [{"type": "text", "text": "look:"}, image("a", name="p")]},
        {"role": "user", "content": "given", "content_items": [image("bad")]},
        {"role": "user", "content_items": [image("bad")]},
        {"role": "user", "content": "same", "content_items": [{"type": "text", "text": "same"}]},
    ]
    assert enrich.enrich_turns(turns, max_concurrency=2) == 4
    assert [t.get("content") for t in turns] == [
        "no items", None, "kept", "look:\n[IMAGE: p]\ntext of a", "given", "", "same"]
    assert turns[5]["content_items"][0]["parse_status"] == "failed"


@pytest.mark.parametrize("uri, allow, outcome", [
    ("file://{b}/root/link_dir/../secret.txt", None, "text of secret"),
    ("file:root/link_dir/../../root/a.png", "{b}/root", "text of PNG!"),
    ("file://{b}/root/link_dir/../secret.txt", "{b}/root",
     "file uri {b}/outside/secret.txt is outside the allowed roots (set KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS to "
     "permit it)"),
    ("file://{b}/root/missing/../a.png", None,
     "cannot resolve file uri 'file://{b}/root/missing/../a.png': [Errno 2] No such file or directory: "
     "'{b}/root/missing'"),
], ids=["beside-the-links-target", "back-into-the-root", "beside-the-target-outside-the-root", "missing-name"])
def test_enrich_turns_reads_dot_dot_after_a_link_where_open_does(parser, tree, monkeypatch, uri, allow, outcome):
    if allow is not None:
        monkeypatch.setenv(enrich.FILE_URI_ALLOW_DIRS_ENV, allow.format(b=tree))
    turns = [{"content": "before", "content_items": [{"type": "file", "uri": uri.format(b=tree), "name": "f"}]}]
    if outcome.startswith("text of "):
        assert enrich.enrich_turns(turns) == 1
        assert turns[0]["content"] == "[FILE: f]\n" + outcome
        return
    with pytest.raises(errors.UnsupportedModalityError) as raised:
        enrich.enrich_turns(turns)
    assert str(raised.value) == outcome.format(b=tree)
    assert turns[0]["content"] == "before" and "parse_status" not in turns[0]["content_items"][0]


# Run in a child interpreter, so that the descriptor limit binds nothing else.
READ_UNDER_A_LOW_DESCRIPTOR_LIMIT = """
    import resource, sys, types
    from korvel_core.knowledge import enrich

    async def aparse_raw_file(raw_file, *, llm=None):
        return types.SimpleNamespace(text=raw_file.content.decode())

    enrich.parse = types.SimpleNamespace(parser_available=lambda: True, aparse_raw_file=aparse_raw_file)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    items = [{"type": "file", "uri": uri} for uri in sys.argv[1:]]
    enrich.enrich_content_items(items)
    print(*(item["parsed_content"] for item in items))
"""


def test_file_deeper_than_the_descriptor_limit_is_read_through_a_link(tmp_path):
    base = tmp_path.resolve()
    down, up = "d/" * 300, "../" * 300
    (base / "deep" / down).mkdir(parents=True)
    (base / "deep" / down / "f.txt").write_bytes(b"deep")
    (base / "into").symlink_to("deep")
    uris = [f"file://{base}/into/{down}f.txt", f"file://{base}/into/{down}{up}{down}f.txt"]
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(enrich.__file__).resolve().parents[2])}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(READ_UNDER_A_LOW_DESCRIPTOR_LIMIT), *uris],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["deep", "deep"]


def test_enrich_turns_of_text_items_needs_no_parser(parser):
    parser.available = None
    turns = [{"content_items": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}]
    assert enrich.enrich_turns(turns) == 1
    assert turns[0]["content"] == "a\nb"


def test_enrich_turns_stops_at_the_first_error(parser):
    turns = [{"content": "1", "content_items": [image("a")]},
             {"content": "2", "content_items": [image("b"), {"text": "no source"}]},
             {"content": "3", "content_items": [image("c")]}]
    with pytest.raises(errors.UnsupportedModalityError):
        enrich.enrich_turns(turns, max_concurrency=1)
    assert [t["content"] for t in turns] == ["[IMAGE]\ntext of a", "2", "3"]
    assert turns[1]["content_items"][0]["parse_status"] == "success"
    assert "parse_status" not in turns[2]["content_items"][0]


def test_enrich_turns_hands_its_arguments_to_enrich_content_items(monkeypatch):
    seen = []
    monkeypatch.setattr(enrich, "enrich_content_items", lambda items, **kw: seen.append((items, kw)))
    client = object()
    items = [{"type": "text", "text": "t"}]
    assert enrich.enrich_turns([{"content_items": items}], llm=client, max_concurrency=9) == 1
    assert seen == [(items, {"max_concurrency": 9, "llm": client})]


# ---- offline, end to end -------------------------------------------------------------------

@pytest.mark.parametrize("name, item_keys, description", [
    ("photo.png", {"type": "image"}, "An image (image/png, {n} bytes)."),
    ("voice.wav", {"type": "audio"}, "A sound clip (audio/x-wav, {n} bytes)."),
    ("report.pdf", {"type": "file", "mime": "application/pdf"}, "A document (application/pdf, {n} bytes)."),
])
def test_offline_parser_describes_files_by_media_type_and_size(tmp_path, monkeypatch, name, item_keys, description):
    for var in ("KORVEL_MULTIMODAL_API_KEY", "OPENAI_API_KEY", "KORVEL_MULTIMODAL_BASE_URL", "KORVEL_LLM_ENDPOINT"):
        monkeypatch.delenv(var, raising=False)
    (tmp_path / name).write_bytes(PNG)
    turns = [{"role": "user", "content_items": [{**item_keys, "uri": (tmp_path / name).as_uri(), "name": name}]}]
    assert enrich.enrich_turns(turns) == 1
    header = f"[{item_keys['type'].upper()}: {name}]"
    assert turns[0]["content"] == header + "\n" + description.format(n=len(PNG))
