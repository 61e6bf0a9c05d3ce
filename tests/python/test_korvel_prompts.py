"""korvel_core.llm.korvel_prompts: the prompt registry, its validation at load and the language switch."""

from __future__ import annotations

import importlib
import os
import string
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvel_algo.rank as rank
from korvel_algo.prompts.validator import PromptValidationError
from korvel_core.llm import korvel_prompts as kp

# The tree the modules were imported from: python/, or the instrumented copy of scripts/sanitize.
PYTHON_DIR = Path(kp.__file__).parents[2]

UM = "korvel_algo.user_memory"
TABLE = [
    ("episode", f"{UM}.episode", "EPISODE_GENERATION_PROMPT", (f"{UM}.prompts.en.episode", "EPISODE_GENERATION_PROMPT"),
     (f"{UM}.prompts.zh.episode", "EPISODE_GENERATION_PROMPT")),
    ("user_episode", f"{UM}.episode", "USER_EPISODE_GENERATION_PROMPT",
     (f"{UM}.prompts.en.episode", "USER_EPISODE_GENERATION_PROMPT"),
     (f"{UM}.prompts.zh.episode", "USER_EPISODE_GENERATION_PROMPT")),
    ("atomic_fact", f"{UM}.atomic_fact", "ATOMIC_FACT_PROMPT", (f"{UM}.prompts.en.atomic_fact", "ATOMIC_FACT_PROMPT"),
     (f"{UM}.prompts.zh.atomic_fact", "ATOMIC_FACT_PROMPT")),
    ("atomic_fact_from_text", f"{UM}.atomic_fact", "ATOMIC_FACT_FROM_TEXT_PROMPT_EN",
     (f"{UM}.prompts.en.atomic_fact_from_text", "ATOMIC_FACT_FROM_TEXT_PROMPT_EN"),
     (f"{UM}.prompts.zh.atomic_fact_from_text", "ATOMIC_FACT_FROM_TEXT_PROMPT_ZH")),
    ("foresight", f"{UM}.foresight", "FORESIGHT_GENERATION_PROMPT",
     (f"{UM}.prompts.en.foresight", "FORESIGHT_GENERATION_PROMPT"),
     (f"{UM}.prompts.zh.foresight", "FORESIGHT_GENERATION_PROMPT")),
    ("profile_initial", f"{UM}.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT",
     (f"{UM}.prompts.en.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT"),
     (f"{UM}.prompts.zh.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT")),
    ("profile_update", f"{UM}.profile", "PROFILE_UPDATE_PROMPT", (f"{UM}.prompts.en.profile", "PROFILE_UPDATE_PROMPT"),
     (f"{UM}.prompts.zh.profile", "PROFILE_UPDATE_PROMPT")),
    ("profile_compact", f"{UM}.profile", "PROFILE_COMPACT_PROMPT", (f"{UM}.prompts.en.profile", "PROFILE_COMPACT_PROMPT"),
     (f"{UM}.prompts.zh.profile", "PROFILE_COMPACT_PROMPT")),
    ("reflect", f"{UM}.reflect", "REFLECT_EPISODE_PROMPT", (f"{UM}.prompts.en.reflect", "REFLECT_EPISODE_PROMPT"),
     (f"{UM}.prompts.zh.reflect", "REFLECT_EPISODE_PROMPT")),
    ("reflect_update", f"{UM}.reflect", "REFLECT_EPISODE_UPDATE_PROMPT",
     (f"{UM}.prompts.en.reflect", "REFLECT_EPISODE_UPDATE_PROMPT"),
     (f"{UM}.prompts.zh.reflect", "REFLECT_EPISODE_UPDATE_PROMPT")),
    ("boundary_batch", "korvel_algo.boundary.chat", "BATCH_BOUNDARY_DETECT_PROMPT_EN",
     ("korvel_algo.boundary.prompts.en.chat", "BATCH_BOUNDARY_DETECT_PROMPT_EN"),
     ("korvel_algo.boundary.prompts.zh.chat", "CHAT_BOUNDARY_DETECT_PROMPT_ZH")),
    ("boundary_step", "korvel_algo.boundary.chat", "STEP_BOUNDARY_DETECT_PROMPT_EN",
     ("korvel_algo.boundary.prompts.en.chat", "STEP_BOUNDARY_DETECT_PROMPT_EN"), None),
    ("rerank_case", "korvel_algo.rank", "CASE_RERANK_PROMPT_EN", ("korvel_algo.rank.prompts.en.case", "CASE_RERANK_PROMPT_EN"),
     ("korvel_algo.rank.prompts.zh.case", "CASE_RERANK_PROMPT_ZH")),
    ("rerank_skill", "korvel_algo.rank", "SKILL_RERANK_PROMPT_EN",
     ("korvel_algo.rank.prompts.en.skill", "SKILL_RERANK_PROMPT_EN"),
     ("korvel_algo.rank.prompts.zh.skill", "SKILL_RERANK_PROMPT_ZH")),
    ("rerank_episodic", "korvel_algo.rank", "EPISODIC_RERANK_PROMPT_EN",
     ("korvel_algo.rank.prompts.en.episodic", "EPISODIC_RERANK_PROMPT_EN"),
     ("korvel_algo.rank.prompts.zh.episodic", "EPISODIC_RERANK_PROMPT_ZH")),
    ("cluster_assign", "korvel_algo.clustering.algorithm", "CLUSTER_LLM_ASSIGN_PROMPT",
     ("korvel_algo.clustering.prompts.en.cluster", "CLUSTER_LLM_ASSIGN_PROMPT"),
     ("korvel_algo.clustering.prompts.zh.cluster", "CLUSTER_LLM_ASSIGN_PROMPT")),
    ("parser_picture", "korvel_algo.parser.image", "PROMPT_FOR_PICTURE",
     ("korvel_algo.parser.prompts.en.image", "PROMPT_FOR_PICTURE"), ("korvel_algo.parser.prompts.zh.image", "PROMPT_FOR_PICTURE")),
    ("parser_merge", "korvel_algo.parser.image", "PROMPT_FOR_MERGE",
     ("korvel_algo.parser.prompts.en.image", "PROMPT_FOR_MERGE"), ("korvel_algo.parser.prompts.zh.image", "PROMPT_FOR_MERGE")),
    ("parser_file", "korvel_algo.parser.document", "PROMPT_FOR_FILE",
     ("korvel_algo.parser.prompts.en.document", "PROMPT_FOR_FILE"),
     ("korvel_algo.parser.prompts.zh.document", "PROMPT_FOR_FILE")),
    ("parser_html", "korvel_algo.parser.document", "PROMPT_FOR_HTML",
     ("korvel_algo.parser.prompts.en.document", "PROMPT_FOR_HTML"),
     ("korvel_algo.parser.prompts.zh.document", "PROMPT_FOR_HTML")),
    ("parser_audio", "korvel_algo.parser.audio", "PROMPT_FOR_AUDIO",
     ("korvel_algo.parser.prompts.en.audio", "PROMPT_FOR_AUDIO"), ("korvel_algo.parser.prompts.zh.audio", "PROMPT_FOR_AUDIO")),
]
ALL_BUT_STEP = [row[0] for row in TABLE if row[4] is not None]


def template(ref):
    return getattr(importlib.import_module(ref[0]), ref[1])


@pytest.fixture(autouse=True)
def restore_library(monkeypatch):
    """Puts every operator attribute and rank entry back as it was, and clears KORVEL_LANG."""
    monkeypatch.delenv("KORVEL_LANG", raising=False)
    saved = {(row[1], row[2]): getattr(importlib.import_module(row[1]), row[2]) for row in TABLE}
    registry = dict(rank._ALGO_REGISTRY)
    yield monkeypatch
    for (module, attr), value in saved.items():
        setattr(importlib.import_module(module), attr, value)
    rank._ALGO_REGISTRY.clear()
    rank._ALGO_REGISTRY.update(registry)


def test_module_names_and_constants():
    names = [n for n in vars(kp) if not n.startswith("__")]
    assert names[:9] == ["format_natural_language_time", "check_length", "check_placeholders", "Lang",
                         "_MAX_PROMPT_TOKENS", "current_lang", "Slot", "SLOTS", "_BY_NAME"]
    assert set(names[9:]) == {"_const", "placeholders", "validate_slots", "prompt_for", "prompt_override",
                              "apply_language", "_rebind_rank_registry", "natural_time"}
    assert kp._MAX_PROMPT_TOKENS == 12000 and kp.Lang is str


def test_slots_are_the_table():
    assert isinstance(kp.SLOTS, tuple)
    assert [(s.name, s.operator_module, s.attr, s.en, s.zh) for s in kp.SLOTS] == TABLE
    assert list(kp._BY_NAME) == [row[0] for row in TABLE]
    assert all(kp._BY_NAME[s.name] is s for s in kp.SLOTS)


def test_slot_record():
    a = kp.Slot("n", "m", "A", ("e", "E"), None)
    b = kp.Slot(name="n", operator_module="m", attr="A", en=["e", "E"], zh=None)
    assert a == b and hash(a) == hash(b) and {a: 1}[b] == 1
    assert a != kp.Slot("n", "m", "A", ("e", "E"), ("z", "Z")) and a != ("n", "m", "A", ("e", "E"), None)
    assert b.en == ("e", "E") and repr(a).startswith("Slot(name='n'")
    with pytest.raises(AttributeError):
        a.name = "other"
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        kp.Slot("n", "m", "A", ("e", "E"))  # every field is required


@pytest.mark.parametrize("value, expected", [
    (None, "en"), ("", "en"), ("   ", "en"), ("en", "en"), (" ZH-TW ", "zh"), ("zh", "zh"), ("zhongwen", "zh"),
    ("Chinese", "en"), ("fr", "en"), ("\tZh_cn\n", "zh"),
    ("zh\udcff", "zh"), ("\udcffzh", "en"),  # bytes that are not UTF-8 reach os.environ as lone surrogates
])
def test_current_lang(restore_library, value, expected):
    if value is not None:
        restore_library.setenv("KORVEL_LANG", value)
    assert kp.current_lang() == expected


def reference_roots(tmpl):
    roots = set()
    for _, field, _, _ in string.Formatter().parse(tmpl):
        if field:
            roots.add(field.split(".", 1)[0].split("[", 1)[0])
    return roots


@pytest.mark.parametrize("tmpl", [
    "{name} {name.title} {items[0]} {a[0].b} {0} {} {{literal}}",
    "", "no fields", "{{}}", "}}{{", "{a!r}", "{a!s:>{width}}", "{a:{b}{c}}", "{a[}]}", "{a[x.y]}", "{.x}",
    "{ spaced }", "{a!x}", "{!r}", "{a:}", "中文 {名字} 和 {数字[0]}", "{a.b.c[d]}", "{x[0]!r:^{w}}",
    "{a\ud83d} {\udcff.x} \ud800",
])
def test_placeholders_match_the_host_grammar(tmpl):
    assert kp.placeholders(tmpl) == reference_roots(tmpl)


@pytest.mark.parametrize("tmpl", ["{", "}", "a { b", "x}y", "{a", "{a!}", "{a!rr}", "{a{b}", "{[}", "{a:{b}", "{!"])
def test_placeholders_reject_broken_templates(tmpl):
    with pytest.raises(ValueError) as ours:
        kp.placeholders(tmpl)
    with pytest.raises(ValueError) as host:
        list(string.Formatter().parse(tmpl))
    assert str(ours.value) == str(host.value)


@pytest.mark.parametrize("value", [b"{a}", None, 5])
def test_placeholders_take_only_text(value):
    with pytest.raises(TypeError) as ours:
        kp.placeholders(value)
    with pytest.raises(TypeError) as host:
        list(string.Formatter().parse(value))
    assert str(ours.value) == str(host.value)


def test_const_reads_afresh(restore_library):
    ref = ("korvel_algo.parser.prompts.en.audio", "PROMPT_FOR_AUDIO")
    assert kp._const(ref) == template(ref)
    restore_library.setattr(importlib.import_module(ref[0]), ref[1], "changed")
    assert kp._const(list(ref)) == "changed"
    with pytest.raises(ModuleNotFoundError):
        kp._const(("korvel_algo.no_such_module", "X"))
    with pytest.raises(AttributeError):
        kp._const(("korvel_algo.parser.prompts.en.audio", "NO_SUCH"))


def test_shipped_templates_pass_validation_and_keep_placeholders():
    kp.validate_slots()
    for row in TABLE:
        if row[4] is not None:
            assert reference_roots(template(row[4])) >= reference_roots(template(row[3])), row[0]


@pytest.fixture
def fake_templates(monkeypatch):
    """A template module `fake_prompts` whose attributes the test sets."""
    module = type(sys)("fake_prompts")
    monkeypatch.setitem(sys.modules, "fake_prompts", module)
    return module


def slot(name, zh="ZH"):
    return kp.Slot(name, "fake_ops", name.upper(), ("fake_prompts", "EN_" + name), ("fake_prompts", zh) if zh else None)


def test_validate_checks_in_order_and_stops_at_first_error(restore_library, fake_templates):
    fake_templates.EN_a, fake_templates.EN_b, fake_templates.EN_c = "{x} a", "{x} b", "c"
    fake_templates.ZH = "{x} 中"
    calls = []
    restore_library.setattr(kp, "check_length", lambda text, max_tokens: calls.append(("len", text, max_tokens)))
    restore_library.setattr(kp, "check_placeholders", lambda text, required: calls.append(("ph", text, required)))
    kp.validate_slots([slot("a"), slot("c", zh=None)])
    assert calls == [("len", "{x} a", 12000), ("ph", "{x} 中", {"x"}), ("len", "{x} 中", 12000), ("len", "c", 12000)]
    calls.clear()
    with pytest.raises(AttributeError):
        kp.validate_slots([slot("a"), slot("missing"), slot("b")])
    assert [c[1] for c in calls] == ["{x} a", "{x} 中", "{x} 中"]


@pytest.mark.parametrize("en, zh, error", [
    ("{x} {y}", "{x}", PromptValidationError),      # the Chinese text lacks a placeholder
    ("x" * 48004, "ok", PromptValidationError),     # over the token budget, English
    ("ok", "中" * 12001, PromptValidationError),     # over the token budget, Chinese
    ("{x", "{x}", ValueError),                      # broken grammar in the English text
])
def test_validate_rejects(fake_templates, en, zh, error):
    fake_templates.EN_a, fake_templates.ZH = en, zh
    with pytest.raises(error):
        kp.validate_slots([slot("a")])


def test_validate_nothing():
    assert kp.validate_slots([]) is None


@pytest.mark.parametrize("name, lang, ref", [
    ("episode", "zh", 4), ("episode", "en", 3), ("episode", "ZH", 3), ("episode", "zh-TW", 3),
    ("boundary_step", "zh", 3), ("boundary_batch", "zh", 4), ("rerank_case", "fr", 3),
])
def test_prompt_for(name, lang, ref):
    row = next(r for r in TABLE if r[0] == name)
    assert kp.prompt_for(name, lang) == template(row[ref])


@pytest.mark.parametrize("env, ref", [(None, 3), ("zh", 4), (" ZH-cn", 4)])
def test_prompt_for_without_language_uses_process_language(restore_library, env, ref):
    if env is not None:
        restore_library.setenv("KORVEL_LANG", env)
    assert kp.prompt_for("episode") == kp.prompt_for("episode", "") == template(TABLE[0][ref])


def test_prompt_override():
    assert kp.prompt_override("episode", "zh") == template(TABLE[0][4])
    assert kp.prompt_override("boundary_step", "zh") is None
    assert all(kp.prompt_override(row[0], "en") is None for row in TABLE)
    assert kp.prompt_override("episode", "ZH") is None


@pytest.mark.parametrize("call", [kp.prompt_for, kp.prompt_override])
def test_unknown_slot_is_a_key_error(call):
    with pytest.raises(KeyError):
        call("no_such_slot", "zh")


def operator_value(name):
    row = next(r for r in TABLE if r[0] == name)
    return getattr(importlib.import_module(row[1]), row[2])


def test_switch_to_chinese_and_back():
    assert kp.apply_language("zh") == ALL_BUT_STEP
    for row in TABLE:
        assert operator_value(row[0]) == template(row[4] or row[3])
    assert rank._ALGO_REGISTRY["case"].rerank_prompt == template(TABLE[12][4])
    assert kp.apply_language("zh") == []
    assert kp.apply_language("en") == ALL_BUT_STEP
    for row in TABLE:
        assert operator_value(row[0]) == template(row[3])
        assert template(row[3]) != (template(row[4]) if row[4] else None)  # templates themselves unchanged
    assert rank._ALGO_REGISTRY["episodic"].rerank_prompt == template(TABLE[14][3])


def test_uppercase_code_selects_english():
    kp.apply_language("zh")
    assert kp.apply_language("ZH") == ALL_BUT_STEP
    assert operator_value("episode") == template(TABLE[0][3])


@pytest.mark.parametrize("env", ["zh", "  zh-Hant "])
def test_switch_without_language_reads_the_environment(restore_library, env):
    restore_library.setenv("KORVEL_LANG", env)
    assert kp.apply_language() == ALL_BUT_STEP
    assert kp.apply_language(None) == kp.apply_language("") == []


def test_step_slot_reported_only_when_changed():
    chat = importlib.import_module("korvel_algo.boundary.chat")
    chat.STEP_BOUNDARY_DETECT_PROMPT_EN = "something else"
    assert "boundary_step" in kp.apply_language("zh")
    assert chat.STEP_BOUNDARY_DETECT_PROMPT_EN == template(TABLE[11][3])
    del chat.STEP_BOUNDARY_DETECT_PROMPT_EN  # an absent attribute is created
    assert kp.apply_language("zh") == ["boundary_step"]


def test_missing_operator_modules_are_skipped(restore_library):
    ghost = kp.Slot("ghost", "korvel_algo.no_such_operator", "P", TABLE[0][3], TABLE[0][4])
    broken = kp.Slot("broken", "korvel_algo_broken_operator", "P", TABLE[0][3], TABLE[0][4])
    restore_library.setitem(sys.modules, "korvel_algo_broken_operator", None)  # its import raises ImportError
    restore_library.setattr(kp, "SLOTS", (ghost, broken) + kp.SLOTS)
    restore_library.setattr(kp, "_BY_NAME", {**kp._BY_NAME, "ghost": ghost, "broken": broken})
    assert kp.apply_language("zh") == ALL_BUT_STEP
    assert rank._ALGO_REGISTRY["skill"].rerank_prompt == template(TABLE[13][4])


def test_switch_stops_at_an_unreadable_template(restore_library):
    bad = kp.Slot("bad", "korvel_algo.user_memory.episode", "X", ("korvel_algo.no_such_templates", "X"), None)
    restore_library.setattr(kp, "SLOTS", kp.SLOTS[:2] + (bad,) + kp.SLOTS[2:])
    restore_library.setattr(kp, "_BY_NAME", {**kp._BY_NAME, "bad": bad})
    with pytest.raises(ModuleNotFoundError):
        kp.apply_language("zh")
    assert operator_value("episode") == template(TABLE[0][4])       # switched before the failure
    assert operator_value("atomic_fact") == template(TABLE[2][3])   # not reached
    assert rank._ALGO_REGISTRY["case"].rerank_prompt == template(TABLE[12][3])  # registry untouched


def test_rank_rebinding_replaces_entries():
    old = rank._ALGO_REGISTRY["case"]
    del rank._ALGO_REGISTRY["skill"]
    kp._rebind_rank_registry()
    assert "skill" not in rank._ALGO_REGISTRY
    new = rank._ALGO_REGISTRY["case"]
    assert new is not old and old.rerank_prompt == template(TABLE[12][3])
    assert new == old._replace(rerank_prompt=template(TABLE[12][4]))
    assert rank._ALGO_REGISTRY["episodic"].rerank_prompt == template(TABLE[14][4])
    kp._rebind_rank_registry("zh")
    assert rank._ALGO_REGISTRY["case"] is new  # equal prompt: left as it is
    kp._rebind_rank_registry("en")
    assert rank._ALGO_REGISTRY["case"].rerank_prompt == template(TABLE[12][3])


@pytest.mark.parametrize("value", [1709634030000, 1709634030000.9, "1709634030000"])
def test_natural_time_converts_the_timestamp(value):
    assert kp.natural_time(value, "en") == "Tuesday, March 5, 2024 at 10:20 UTC"


def test_natural_time_language(restore_library):
    restore_library.setenv("KORVEL_LANG", "zh")
    assert kp.natural_time(0) == kp.natural_time(0, "zh") == "1970年1月1日 星期四 00:00 (UTC)"
    assert kp.natural_time(-1.5, "") == "1969年12月31日 星期三 23:59 (UTC)"
    calls = []
    restore_library.setattr(kp, "format_natural_language_time", lambda ts, lang: calls.append((ts, lang)) or "t")
    assert kp.natural_time(5.9, "xx") == "t" and calls == [(5, "xx")] and type(calls[0][0]) is int


@pytest.mark.parametrize("value, error", [("12a", ValueError), ("", ValueError), (float("inf"), ValueError),
                                          (float("nan"), ValueError), ([1], TypeError), (None, TypeError)])
def test_natural_time_rejects(value, error):
    with pytest.raises(error):
        kp.natural_time(value, "en")


# ---- what loading the module does (each in a fresh interpreter) -------------------------------

def load(code: str, lang: str | None = None) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_LANG"}
    env["PYTHONPATH"] = str(PYTHON_DIR)
    if lang is not None:
        env["KORVEL_LANG"] = lang
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)


SHOW_STATE = """
    import korvel_algo.user_memory.episode as op, korvel_algo.rank as rank
    from korvel_algo.user_memory.prompts.zh.episode import EPISODE_GENERATION_PROMPT as ZH
    from korvel_algo.rank.prompts.zh.case import CASE_RERANK_PROMPT_ZH as CASE_ZH
    import korvel_core.llm.korvel_prompts
    print(op.EPISODE_GENERATION_PROMPT == ZH, rank._ALGO_REGISTRY["case"].rerank_prompt == CASE_ZH)
"""


@pytest.mark.parametrize("lang, switched", [(None, False), ("", False), ("  ", False), ("fr", False),
                                            (" ZH-TW ", True), ("zh_cn", True), ("zh\udcff", True)])
def test_load_switches_only_for_chinese(lang, switched):
    result = load(SHOW_STATE, lang)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(switched), str(switched)]


@pytest.mark.parametrize("tamper, error", [
    ("import korvel_algo.user_memory.prompts.zh.episode as t; t.EPISODE_GENERATION_PROMPT = 'no fields'",
     "PromptValidationError"),
    ("import korvel_algo.parser.prompts.en.audio as t; t.PROMPT_FOR_AUDIO = 'x' * 60000", "PromptValidationError"),
    ("import korvel_algo.boundary.prompts.zh.chat as t; del t.CHAT_BOUNDARY_DETECT_PROMPT_ZH", "AttributeError"),
    ("import sys; sys.modules['korvel_algo.rank.prompts.zh.skill'] = None", "ModuleNotFoundError"),
])
def test_load_fails_on_a_bad_template(tamper, error):
    result = load(f"""
        {tamper}
        try:
            import korvel_core.llm.korvel_prompts
        except Exception as exc:
            import sys
            print(type(exc).__name__, 'korvel_core.llm.korvel_prompts' in sys.modules)
    """, "zh")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [error, "False"]


def test_load_can_be_retried_after_the_template_is_mended():
    result = load("""
        import korvel_algo.user_memory.prompts.zh.episode as t
        good = t.EPISODE_GENERATION_PROMPT
        t.EPISODE_GENERATION_PROMPT = "{broken"
        try:
            import korvel_core.llm.korvel_prompts
        except ValueError as exc:
            print("first:", exc)
        t.EPISODE_GENERATION_PROMPT = good
        import korvel_core.llm.korvel_prompts as kp
        import korvel_algo.user_memory.episode as op
        print("second:", len(kp.SLOTS), op.EPISODE_GENERATION_PROMPT == good)
    """, "zh")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["first: expected '}' before end of string", "second: 21 True"]
