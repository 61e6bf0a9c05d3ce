"""Registry of the algorithm library's switchable prompts; validated at load, switched by KORVEL_LANG."""

from collections.abc import Iterable

from korvel_algo.llm import format_natural_language_time as format_natural_language_time
from korvel_algo.prompts.validator import check_length as check_length
from korvel_algo.prompts.validator import check_placeholders as check_placeholders

# A language code: "zh" selects Chinese, anything else English.
Lang = str

class Slot:
    """Where one operator takes its prompt from, and where its templates live."""

    def __init__(
        self, name: str, operator_module: str, attr: str, en: tuple[str, str], zh: tuple[str, str] | None
    ) -> None: ...
    @property
    def name(self) -> str:
        """The slot's name, as prompt_for takes it."""
    @property
    def operator_module(self) -> str:
        """The module of the operator that reads the prompt."""
    @property
    def attr(self) -> str:
        """The operator module's attribute that holds the prompt."""
    @property
    def en(self) -> tuple[str, str]:
        """The English template, as (module, attribute)."""
    @property
    def zh(self) -> tuple[str, str] | None:
        """The Chinese template, as (module, attribute), if there is one."""

SLOTS: tuple[Slot, ...]

def current_lang() -> str:
    """The process language from KORVEL_LANG: "zh" or "en"."""

def placeholders(template: str) -> set[str]:
    """Placeholder roots of a format-string template."""

def validate_slots(slots: Iterable[Slot] = ...) -> None:
    """Checks every template of `slots`; raises the first failure."""

def prompt_for(slot_name: str, lang: Lang | None = None) -> str:
    """The slot's template in `lang` (the process language when None), English when it has no Chinese."""

def prompt_override(slot_name: str, lang: Lang | None = None) -> str | None:
    """The slot's Chinese template when `lang` is "zh" and it has one, else None."""

def apply_language(lang: Lang | None = None) -> list[str]:
    """Writes every slot's template of `lang` into its operator; returns the slots changed."""

def natural_time(timestamp_ms: int | float | str, lang: Lang | None = None) -> str:
    """A UTC time in milliseconds since the epoch, in words of `lang`."""
