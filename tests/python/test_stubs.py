"""Type stubs: every built module of korvel_core has a .pyi beside it that declares its real API."""

from __future__ import annotations

import ast
import importlib
import importlib.machinery
import inspect
import os
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

import korvel_core

# The tree the modules were imported from: python/, or the instrumented copy of scripts/sanitize.
PACKAGE_ROOT = Path(korvel_core.__file__).parents[1]
PACKAGE = PACKAGE_ROOT / "korvel_core"


def _found(suffixes: list[str]) -> dict[str, Path]:
    """Files under the package by dotted module name; the longest matching suffix is cut off
    ("sqlite.cpython-313-x86_64-linux-gnu.so" also ends in ".so")."""
    suffixes = sorted(suffixes, key=len, reverse=True)
    found = {}
    for path in PACKAGE.rglob("*"):
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix:
            parts = path.relative_to(PACKAGE_ROOT).parent.parts + (path.name[: -len(suffix)],)
            found[".".join(parts)] = path
    return found


BUILT = _found(importlib.machinery.EXTENSION_SUFFIXES)
STUBS = _found([".pyi"])


@pytest.mark.parametrize("name", sorted(BUILT.keys() | STUBS.keys()))
def test_stub_and_module_come_together(name):
    assert name in STUBS, f"{BUILT[name].name} has no type stub beside it"
    assert name in BUILT, f"{STUBS[name].name} stands beside no built module"


# ---- what a stub declares ----------------------------------------------------------------


def _kind(node: ast.stmt) -> str:
    if isinstance(node, ast.FunctionDef):
        decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        return "property" if "property" in decorators else "method"
    if isinstance(node, ast.ClassDef):
        return "class"
    return "attribute"


def _declared(body: list[ast.stmt]) -> dict[str, ast.stmt]:
    """Names a stub body declares; imports count only as `import x as x` re-exports."""
    names: dict[str, ast.stmt] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({t.id: node for t in node.targets if isinstance(t, ast.Name)})
        elif isinstance(node, ast.ImportFrom):
            names.update({a.asname: node for a in node.names if a.asname == a.name})
    return names


def _stub(name: str) -> dict[str, ast.stmt]:
    return _declared(ast.parse(STUBS[name].read_text(encoding="utf-8")).body)


def _runtime_public(module: types.ModuleType) -> set[str]:
    return {k for k, v in vars(module).items() if not k.startswith("_") and not isinstance(v, types.ModuleType)}


# ---- parameters, as a stub writes them and as the module has them ---------------------------

# A parameter: (kind, name, has a default); pybind11 calls unnamed (positional-only) ones argN.
Param = tuple[str, str | None, bool]


def _params(args: ast.arguments) -> list[Param]:
    out: list[Param] = []
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    for i, a in enumerate(positional):
        if i == 0 and a.arg == "self":
            out.append(("self", None, False))
            continue
        unnamed = i < len(args.posonlyargs) or re.fullmatch(r"arg\d+", a.arg) is not None
        out.append(("positional-only" if unnamed else "positional", None if unnamed else a.arg, i >= first_default))
    if args.vararg:
        out.append(("*args", None, False))
    for a, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append(("keyword-only", a.arg, default is not None))
    if args.kwarg:
        out.append(("**kwargs", None, False))
    return out


def _runtime_params(obj: object, name: str) -> list[Param] | None:
    """The parameters of a pybind11 function (from its signature line) or a Python function."""
    if isinstance(obj, types.FunctionType):
        return _params(ast.parse(f"def f{inspect.signature(obj)}: ...").body[0].args)
    line = (getattr(obj, "__doc__", None) or "").partition("\n")[0]
    if not line.startswith(f"{name}("):
        return None
    # Only the parameters are compared: return types may be C++ names, and a default shown as
    # <object at 0x...> is no expression, though its value does not matter here.
    line = re.sub(r"<[^<>]*>", "...", line.rpartition(" -> ")[0] or line)
    return _params(ast.parse(f"def {line}: ...").body[0].args)


def _member_kind(obj: object) -> str:
    if isinstance(obj, property):
        return "attribute" if obj.fset is not None else "property"
    if inspect.isclass(obj):
        return "class"
    return "method" if callable(obj) else "attribute"


def _check_function(node: ast.FunctionDef, obj: object, where: str) -> None:
    runtime = _runtime_params(obj, node.name)
    if runtime is not None:
        assert _params(node.args) == runtime, f"{where}: the stub's parameters differ from the module's"


def _check_class(node: ast.ClassDef, cls: type, where: str) -> None:
    members = _declared(node.body)
    public = {k for k in vars(cls) if not k.startswith("_")}
    assert not public - members.keys(), f"{where}: the stub lacks {sorted(public - members.keys())}"
    for member, decl in members.items():
        assert hasattr(cls, member), f"{where}.{member} is in the stub but not in the class"
        runtime_kind = _member_kind(inspect.getattr_static(cls, member))
        if not member.startswith("__"):
            assert _kind(decl) == runtime_kind, (
                f"{where}.{member} is declared as {_kind(decl)}, the class has it as {runtime_kind}"
            )
        if _kind(decl) == "method":
            _check_function(decl, getattr(cls, member), f"{where}.{member}")


@pytest.mark.parametrize("name", sorted(BUILT.keys() & STUBS.keys()))
def test_stub_declares_the_public_names(name):
    module = importlib.import_module(name)
    declared = _stub(name)
    public = _runtime_public(module)
    assert not public - declared.keys(), f"the stub lacks {sorted(public - declared.keys())}"
    stale = {k for k in declared if not k.startswith("_") and not hasattr(module, k)}
    assert not stale, f"the stub declares {sorted(stale)}, which the module does not have"


@pytest.mark.parametrize("name", sorted(BUILT.keys() & STUBS.keys()))
def test_stub_reexports_the_objects_the_module_holds(name):
    module = importlib.import_module(name)
    for k, node in _stub(name).items():
        if isinstance(node, ast.ImportFrom):
            source = importlib.import_module(node.module)
            assert getattr(module, k) is getattr(source, k), f"{name}.{k} is not {node.module}.{k}"


@pytest.mark.parametrize("name", sorted(BUILT.keys() & STUBS.keys()))
def test_stub_signatures_match_the_module(name):
    module = importlib.import_module(name)
    for k, node in _stub(name).items():
        # Stub-only helpers (type aliases, protocols) have no runtime counterpart to compare.
        if not hasattr(module, k):
            continue
        obj = getattr(module, k)
        if isinstance(node, ast.FunctionDef):
            _check_function(node, obj, f"{name}.{k}")
        elif isinstance(node, ast.ClassDef) and inspect.isclass(obj):
            _check_class(node, obj, f"{name}.{k}")


def test_a_type_checker_sees_the_records_and_the_signatures(tmp_path):
    """What a host's code gets from mypy: the records' fields as typed keyword parameters, and
    each entry point's signature from its stub."""
    use = tmp_path / "use.py"
    use.write_text(
        "from korvel_core.config import RetrievalConfig\n"
        "from korvel_core.conversation.models import Candidate\n"
        "from korvel_core.conversation.iterative import retrieve_iterative\n"
        "config = RetrievalConfig(owner='user', max_rounds='three')\n"
        "reveal_type(config.max_rounds)\n"
        "reveal_type(Candidate(source='episode', id=1).valid_at)\n"
        "reveal_type(retrieve_iterative(None, [], 'q', None, config=config).chosen_session_id)\n"
        "Candidate(source='episode')\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent", "--hide-error-context",
         "--no-error-summary", str(use)],
        env={**os.environ, "MYPYPATH": str(PACKAGE_ROOT)}, capture_output=True, text=True, cwd=tmp_path)
    said = [line.split(": ", 1)[1] for line in done.stdout.splitlines()]
    assert said == [
        'error: Argument "max_rounds" to "RetrievalConfig" has incompatible type "str"; expected "int"  [arg-type]',
        'note: Revealed type is "int"',
        'note: Revealed type is "str | None"',
        'note: Revealed type is "str | None"',
        'error: Argument 2 to "retrieve_iterative" has incompatible type "list[Never]"; expected "VectorStore"'
        '  [arg-type]',
        'error: Missing named argument "id" for "Candidate"  [call-arg]',
    ], done.stdout + done.stderr
