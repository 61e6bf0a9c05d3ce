"""Every module: a call that fits no bound function raises the TypeError that Python raises for a
def with the same parameters, and never shows an argument's repr; a count that goes to SQL as it
is (k, limit) and is no integer, and a connection and vector index passed the wrong way round, are
named in the same words."""

from __future__ import annotations

import ast
import importlib
import importlib.machinery
import inspect
import re
import types
from pathlib import Path

import numpy as np
import pytest

import korvel_core
from korvel_core.llm import korvel_prompts
from korvel_core.search import recall
from korvel_core.store import sqlite as db

PACKAGE = Path(korvel_core.__file__).parent
SUFFIXES = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
MODULES = sorted(
    ".".join(path.relative_to(PACKAGE.parent).parent.parts + (path.name[: -len(suffix)],))
    for path in PACKAGE.rglob("*")
    for suffix in [next((s for s in SUFFIXES if path.name.endswith(s)), None)]
    if suffix
)


INSTANCE_METHOD = type(db.Cursor.execute)  # how pybind11 keeps a method in its class


class Tracer:
    """An argument that notes every time it is shown."""

    shown: list[str] = []

    def __repr__(self):
        Tracer.shown.append("repr")
        return "<TRACER>"

    def __str__(self):
        Tracer.shown.append("str")
        return "<TRACER>"


def _signature_line(obj, name: str) -> str | None:
    line = (getattr(obj, "__doc__", None) or "").partition("\n")[0]
    return line if line.startswith(f"{name}(") else None


def _bound_callables():
    """(id, callable, signature line, class or None) of every function, method and constructor
    that the built modules define."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, obj in vars(module).items():
            if isinstance(obj, types.BuiltinFunctionType) and _signature_line(obj, name):
                yield f"{module_name}.{name}", obj, _signature_line(obj, name), None
            elif inspect.isclass(obj) and obj.__module__ == module_name:
                for member in vars(obj):
                    method = getattr(obj, member)
                    if (isinstance(method, (types.BuiltinFunctionType, INSTANCE_METHOD))
                            and _signature_line(method, member) and not member.startswith("_pybind11")):
                        yield f"{module_name}.{name}.{member}", method, _signature_line(method, member), obj


CALLABLES = {id_: rest for id_, *rest in _bound_callables()}


def _twin(name: str, line: str, cls: type | None):
    """A Python def with the parameters that `line` (pybind11's signature) shows, inside a class
    of the same name for a method. pybind11's unnamed parameters (argN) take no keyword."""
    line = re.sub(r"<[^<>]*>", "...", line.rpartition(" -> ")[0] or line)
    args = ast.parse(f"def {line}: ...").body[0].args
    for a in args.posonlyargs + args.args + args.kwonlyargs:
        a.annotation = None
    for a in (args.vararg, args.kwarg):
        if a:
            a.annotation = None
    unnamed = [i for i, a in enumerate(args.args) if re.fullmatch(r"arg\d+", a.arg)]
    if unnamed:
        cut = unnamed[-1] + 1
        args.posonlyargs, args.args = args.args[:cut], args.args[cut:]
    args.defaults = [ast.Constant(None) for _ in args.defaults]
    args.kw_defaults = [d and ast.Constant(None) for d in args.kw_defaults]
    source = f"def {name}({ast.unparse(args)}): pass"
    namespace = {}
    if cls is None:
        exec(source, namespace)
        return namespace[name]
    exec(f"class {cls.__qualname__}:\n    " + source, namespace)
    twin_class = namespace[cls.__qualname__]
    # A constructor is called through its class, which makes self.
    return twin_class if name == "__init__" else getattr(twin_class, name)


def _shapes(twin) -> dict[str, tuple[tuple, dict]]:
    """Calls that Python's binding refuses in each of its ways, made of tracers."""
    params = list(inspect.signature(twin).parameters.values())
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    keyword_only = [p for p in params if p.kind == p.KEYWORD_ONLY]
    required = tuple(Tracer() for p in positional if p.default is p.empty)
    shapes = {
        "nothing": ((), {}),
        "an unknown keyword": (required, {"zzz_unknown": Tracer()}),
        "too many positional": (tuple(Tracer() for _ in range(len(positional) + 1)), {}),
        "the required positional only": (required, {}),
    }
    if keyword_only:
        shapes["too many positional and a keyword-only"] = (
            tuple(Tracer() for _ in range(len(positional) + 1)), {keyword_only[0].name: Tracer()})
    named = [(i, p) for i, p in enumerate(positional) if p.kind == p.POSITIONAL_OR_KEYWORD and p.name != "self"]
    if named:
        i, p = named[0]
        shapes["multiple values"] = (tuple(Tracer() for _ in range(i + 1)), {p.name: Tracer()})
    unnamed = [p for p in positional if p.kind == p.POSITIONAL_ONLY and p.name != "self"]
    if unnamed:
        shapes["a positional-only by keyword"] = (required[:-1], {unnamed[-1].name: Tracer()})
    near = [p for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and len(p.name) > 4
            and p.name != "self"]
    if near:
        shapes["a misspelt keyword"] = (required, {near[0].name[:-1]: Tracer()})
    return shapes


def _type_error(call) -> str | None:
    try:
        call()
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("id_", sorted(CALLABLES))
def test_a_call_that_does_not_bind_gets_pythons_message(id_):
    function, line, cls = CALLABLES[id_]
    name = id_.rpartition(".")[2]
    assert "Overloaded function" not in function.__doc__
    twin = _twin(name, line, cls)
    if name == "__init__":
        function = cls
    checked = 0
    for shape, (args, kwargs) in _shapes(twin).items():
        expected = _type_error(lambda: twin(*args, **kwargs))
        if expected is None:
            continue  # it binds: the real function would run
        Tracer.shown.clear()
        got = _type_error(lambda: function(*args, **kwargs))
        assert got == expected, f"{shape}: {got!r}"
        assert not Tracer.shown, f"{shape}: an argument was shown"
        checked += 1
    assert checked or _takes_anything(twin)


def _takes_anything(twin) -> bool:
    kinds = {p.kind for p in inspect.signature(twin).parameters.values()}
    return {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD} <= kinds


# ---- calls that bind, with an argument of a type the function does not take ---------------------


@pytest.fixture
def conn():
    return db.connect(":memory:")


CONVERSIONS = [
    (lambda c: c.execute(1), "Connection.execute() argument 'sql' must be str, not int"),
    (lambda c: c.cursor().executescript(sql_script=None),
     "Cursor.executescript() argument 'sql_script' must be str, not None"),
    (lambda c: db.fts_search_episodes(c, b"plan", 5), "fts_search_episodes() argument 'query' must be str, not bytes"),
    (lambda c: db.fts_search_episodes(c, "plan", 5, owner=7), "fts_search_episodes() argument 'owner' must be str, not int"),
    (lambda c: db.get_episodes(c, 5), "get_episodes() argument 'ids' must be collections.abc.Iterable, not int"),
    (lambda c: db._order_by_ids((), [], "id"), "_order_by_ids() argument 'rows' must be list, not tuple"),
    (lambda c: db.RLock().acquire(timeout="soon"), "RLock.acquire() argument 'timeout' must be float, not str"),
    (lambda c: recall.sparse_recall(c, table=1, columns=["title"], query="q", limit=1),
     "sparse_recall() argument 'table' must be str, not int"),
    (lambda c: korvel_prompts.Slot(1, "m", "A", ("m", "A"), None), "Slot.__init__() argument 'name' must be str, not int"),
    (lambda c: korvel_prompts.Slot("s", "m", "A", ("m", 1), None),
     "Slot.__init__() argument 'en' must be tuple[str, str], not tuple"),
    (lambda c: setattr(c.cursor(), "arraysize", "2"), "Cursor.arraysize must be int, not str"),
    # A method's own object of another class, as Python's built-in methods word it.
    (lambda c: db.Cursor.fetchone(c), "descriptor 'fetchone' for 'korvel_core.store.sqlite.Cursor' objects "
                                      "doesn't apply to a 'korvel_core.store.sqlite.Connection' object"),
    (lambda c: db.Connection.execute(None, "SELECT 1"), "descriptor 'execute' for 'korvel_core.store.sqlite.Connection' "
                                                        "objects doesn't apply to a 'NoneType' object"),
    (lambda c: db.Cursor.description.fget(Tracer()), "descriptor 'description' for 'korvel_core.store.sqlite.Cursor' "
                                                      "objects doesn't apply to a 'Tracer' object"),
]


@pytest.mark.parametrize("call, message", CONVERSIONS, ids=[m for _, m in CONVERSIONS])
def test_an_argument_that_does_not_convert_is_named_with_its_type(conn, call, message):
    with pytest.raises(TypeError) as caught:
        call(conn)
    assert str(caught.value) == message


def test_the_first_argument_that_does_not_convert_is_named():
    with pytest.raises(TypeError, match=r"argument 'name' must be str, not int"):
        korvel_prompts.Slot(1, 2, "A", ("m", "A"), 5)


@pytest.mark.parametrize("call", [
    lambda: db.RLock().acquire(True, 1),     # an int for a float
    lambda: db.RLock().acquire(blocking=1),  # an int for a bool
])
def test_a_call_that_needs_a_conversion_still_runs(call):
    assert call() is True


def test_a_huge_argument_is_not_rendered(conn):
    # The call that started it: a whole message trace in the error of a missing keyword.
    from korvel_core.agent import ingest

    messages = [{"role": "user", "content": "x" * 100_000}] * 50
    with pytest.raises(TypeError) as caught:
        ingest.ingest_agent_trace(conn, None, messages, session_id="s")
    assert str(caught.value) == "ingest_agent_trace() missing 1 required keyword-only argument: 'agent_id'"


# ---- counts that go to SQL's LIMIT as they are: integers only ------------------------------------
# (sparse_recall, dense_recall and VectorStore.search_vec read theirs as int() does; their own
# files test that.)


class Index:
    """An integer as Python's own functions take one: through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.fixture
def memory(conn):
    """One episode, so that every search has something to cut."""
    db.upsert_episode(conn, title="Lisbon", content="the trip to Lisbon", subject="user", session_id="s",
                      session_date="2024-05-01", created_at="2024-05-01T10:00:00Z", content_hash="h")
    return conn


COUNTS = {
    "fts_search_episodes() argument 'k'": lambda c, n: db.fts_search_episodes(c, "Lisbon", n),
    "recent_episodes() argument 'limit'": lambda c, n: db.recent_episodes(c, n),
}


@pytest.mark.parametrize("value, given", [(2.5, "float"), ("5", "str"), (None, "None"), (np.float64(2.0), "numpy.float64")])
@pytest.mark.parametrize("argument", COUNTS)
def test_a_count_that_is_no_integer_is_named(memory, argument, value, given):
    with pytest.raises(TypeError) as caught:
        COUNTS[argument](memory, value)
    assert str(caught.value) == f"{argument} must be int, not {given}"


@pytest.mark.parametrize("value", [True, np.int64(1), Index(1)], ids=["bool", "numpy_int", "index"])
@pytest.mark.parametrize("argument", COUNTS)
def test_a_count_is_what_python_takes_as_an_integer(memory, argument, value):
    found = COUNTS[argument](memory, value)
    assert len(found) == 1 and found == COUNTS[argument](memory, 1)


@pytest.mark.parametrize("argument", COUNTS)
def test_an_index_that_fails_keeps_its_own_error(memory, argument):
    with pytest.raises(ZeroDivisionError):
        COUNTS[argument](memory, Index(ZeroDivisionError("index")))



def swapped_calls(conn, faiss):
    from korvel_core.agent import ingest
    from korvel_core.config import RetrievalConfig
    from korvel_core.conversation import extract, iterative
    return {
        "run_korvel_extractors": lambda: extract.run_korvel_extractors(faiss, conn, "s", "2024-01-01", []),
        "retrieve_iterative": lambda: iterative.retrieve_iterative(faiss, conn, "q", None, config=RetrievalConfig()),
        "ingest_agent_trace": lambda: ingest.ingest_agent_trace(faiss, conn, [], agent_id="a", session_id="s"),
        "dense_recall": lambda: recall.dense_recall(faiss, conn, table="episodes", prefix=db.EMBED_PREFIX_EPISODE,
                                                    qvec=np.ones(4, dtype=np.float32), limit=1),
    }


@pytest.mark.parametrize("kind", ["ours", "sqlite3"])
@pytest.mark.parametrize("pipeline", ["run_korvel_extractors", "retrieve_iterative", "ingest_agent_trace",
                                      "dense_recall"])
def test_a_connection_and_vector_index_swapped_are_named(tmp_path, kind, pipeline):
    import sqlite3
    from korvel_core.store import VectorStore
    conn = db.connect(str(tmp_path / "mem.db")) if kind == "ours" else sqlite3.connect(":memory:")
    faiss = VectorStore()

    def named(value):  # as Python's own messages name a type of an extension module
        return re.escape(f"{type(value).__module__}.{type(value).__qualname__}")
    with pytest.raises(TypeError, match=rf"^{pipeline}\(\) argument 'conn' must be a database connection, "
                                        rf"not {named(faiss)}$"):
        swapped_calls(conn, faiss)[pipeline]()
    # With the connection in both places, the vector index's place names what it got.
    with pytest.raises(TypeError, match=rf"^{pipeline}\(\) argument 'faiss' must be a vector index, "
                                        rf"not {named(conn)}$"):
        swapped_calls(conn, conn)[pipeline]()
