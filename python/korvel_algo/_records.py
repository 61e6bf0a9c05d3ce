"""Stand-in for the algorithm library's record base: keyword-built records with copies and JSON."""

from __future__ import annotations

import copy
import json
from typing import Any, ClassVar, dataclass_transform


# Type checkers read a subclass's annotated fields as the keyword parameters of its constructor.
@dataclass_transform(kw_only_default=True)
class Record:
    """A small record type: fields are the class annotations, with class-level defaults.

    Built by keyword; unknown keywords and missing required fields raise TypeError.
    `model_copy(update=...)` returns a copy with fields replaced; `model_dump()` gives a dict;
    `model_dump_json()` / `model_validate_json()` round-trip through JSON text.
    """

    _fields: ClassVar[tuple[str, ...]] = ()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        names: list[str] = []
        for klass in reversed(cls.__mro__):
            for name in getattr(klass, "__annotations__", {}):
                if not name.startswith("_") and name not in names:
                    names.append(name)
        cls._fields = tuple(names)

    def __init__(self, **values: Any) -> None:
        unknown = set(values) - set(self._fields)
        if unknown:
            raise TypeError(f"{type(self).__name__}: unknown field(s) {sorted(unknown)}")
        for name in self._fields:
            if name in values:
                value = values[name]
            elif hasattr(type(self), name):
                value = copy.deepcopy(getattr(type(self), name))
            else:
                raise TypeError(f"{type(self).__name__}: missing field {name!r}")
            object.__setattr__(self, name, value)

    def model_copy(self, *, update: dict[str, Any] | None = None, deep: bool = False) -> "Record":
        values = {name: getattr(self, name) for name in self._fields}
        if deep:
            values = copy.deepcopy(values)
        values.update(update or {})
        return type(self)(**values)

    def model_dump(self) -> dict[str, Any]:
        def dump(value: Any) -> Any:
            if isinstance(value, Record):
                return value.model_dump()
            if isinstance(value, (list, tuple)):
                return [dump(v) for v in value]
            if isinstance(value, dict):
                return {k: dump(v) for k, v in value.items()}
            if hasattr(value, "tolist"):
                return value.tolist()
            return value

        return {name: dump(getattr(self, name)) for name in self._fields}

    def model_dump_json(self) -> str:
        return json.dumps(self.model_dump(), ensure_ascii=False)

    @classmethod
    def model_validate_json(cls, text: str | bytes) -> "Record":
        data = json.loads(text)
        if not isinstance(data, dict):
            raise ValueError(f"{cls.__name__}: JSON text must hold an object")
        return cls(**data)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(_same(getattr(self, n), getattr(other, n)) for n in self._fields)

    def __repr__(self) -> str:
        inner = ", ".join(f"{n}={getattr(self, n)!r}" for n in self._fields)
        return f"{type(self).__name__}({inner})"


def _same(a: Any, b: Any) -> bool:
    if hasattr(a, "tolist") or hasattr(b, "tolist"):
        a = a.tolist() if hasattr(a, "tolist") else a
        b = b.tolist() if hasattr(b, "tolist") else b
    return a == b
