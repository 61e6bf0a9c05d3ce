"""Every built module: an error raised while it loads reaches the importer with its own class, and one
that a missing host platform caused says what to install."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Loads `module` while one name that it reads at load (`source.attr`) raises LookupError; the
# rest of `source` stays as it was.
PROGRAM = """
import importlib, sys, types
source, attr, module = sys.argv[1:]
real = importlib.import_module(source)

class Blocked(types.ModuleType):
    def __getattr__(self, name):
        if name == attr:
            raise LookupError("blocked " + name)
        return getattr(real, name)

sys.modules[source] = Blocked(source)
try:
    importlib.import_module(module)
except Exception as e:
    print(type(e).__name__, e)
else:
    print("loaded")
"""


@pytest.mark.parametrize("module, source, attr", [
    ("korvel_core.store.sqlite", "_thread", "TIMEOUT_MAX"),
    ("korvel_core.store.vector_store", "korvel_core.llm", "embed"),
    ("korvel_core.store.clusters", "korvel_algo.clustering", "Cluster"),
    ("korvel_core.llm.korvel_client", "korvel_algo.llm", "LLMConfig"),
    ("korvel_core.llm.korvel_prompts", "korvel_algo.prompts.validator", "check_length"),
    ("korvel_core.sources.text_transcript", "re", "VERBOSE"),
    ("korvel_core.knowledge.enrich", "korvel_algo.types", "RawFile"),
    ("korvel_core.search.recall", "korvel_algo.rank.protocols", "RetrieveFn"),
    ("korvel_core.agent.ingest", "korvel_core.llm.korvel_client", "get_llm_client"),
    ("korvel_core.conversation.extract", "korvel_algo.boundary", "detect_boundaries"),
    ("korvel_core.conversation.iterative", "korvel_core.config", "RetrievalConfig"),
])
def test_a_load_error_keeps_its_class(module, source, attr):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", PROGRAM, source, attr, module],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"LookupError blocked {attr}"


def test_loading_every_module_warns_of_nothing():
    # A debug build of pybind11 warns at load about some ways of defining a function.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    program = ("import importlib, sys\n"
               "for name in sys.argv[1:]: importlib.import_module(name)\n")
    modules = ["korvel_core.store.sqlite", "korvel_core.store.vector_store", "korvel_core.store.clusters",
               "korvel_core.llm.korvel_client", "korvel_core.llm.korvel_prompts", "korvel_core.search.recall",
               "korvel_core.sources.text_transcript", "korvel_core.sources.tree_archive",
               "korvel_core.sources.flat_archive", "korvel_core.knowledge.enrich", "korvel_core.agent.ingest",
               "korvel_core.conversation.extract", "korvel_core.conversation.iterative"]
    result = subprocess.run([sys.executable, "-W", "error", "-c", program, *modules],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


# ---- the compiled modules without the host platform (what `pip install .` alone installs) -------


@pytest.fixture
def compiled_only(tmp_path):
    """A package tree of the built modules without a Python file of the host or the stand-ins, as
    `pip install .` leaves it. Returns a runner that imports a module in a new interpreter that sees
    that tree only, and prints the error as "<class> <name attribute> | <message> | <cause's class>"."""
    import importlib.machinery

    from korvel_core.store import sqlite

    root = Path(sqlite.__file__).resolve().parents[2]
    for built in (root / "korvel_core").rglob("*"):
        if any(built.name.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            target = tmp_path / built.relative_to(root)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(built, target)

    def run(statement):
        program = (f"try:\n    {statement}\nexcept Exception as e:\n"
                   "    print(type(e).__name__, e.name, '|', e, '|', type(e.__cause__).__name__)\n"
                   "else:\n    print('loaded')\n")
        env = dict(os.environ, PYTHONPATH=str(tmp_path))
        result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env, capture_output=True,
                                text=True)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()
    run.root = tmp_path
    return run


def missing(module, part, cls, name, cause):
    return (f"{cls} {name} | {module} needs {part}, which is not installed: it belongs to the host platform "
            "(korvel_algo and korvel_core's Python modules); without a host, install the local stand-ins "
            f"(pip install ./standins in korvel_core's source tree) | {cause}")


@pytest.mark.parametrize("module, shown", [
    ("korvel_core.store.sqlite", "loaded"),
    ("korvel_core.sources.tree_archive", "loaded"),
    # A name read from a folder that holds compiled modules only: `from module import name`'s class.
    ("korvel_core.store.vector_store",
     missing("korvel_core.store.vector_store", "korvel_core.llm.embed", "ImportError", "korvel_core.llm",
             "AttributeError")),
    ("korvel_core.conversation.iterative",
     missing("korvel_core.conversation.iterative", "korvel_core.llm.chat_text", "ImportError", "korvel_core.llm",
             "AttributeError")),
    ("korvel_core.store.clusters",
     missing("korvel_core.store.clusters", "korvel_algo", "ModuleNotFoundError", "korvel_algo",
             "ModuleNotFoundError")),
    ("korvel_core.knowledge.enrich",
     missing("korvel_core.knowledge.enrich", "korvel_core.knowledge.parse", "ModuleNotFoundError",
             "korvel_core.knowledge.parse", "ModuleNotFoundError")),
    # Through another compiled module that found korvel_algo missing.
    ("korvel_core.agent.ingest",
     missing("korvel_core.agent.ingest", "korvel_algo", "ModuleNotFoundError", "korvel_algo", "ModuleNotFoundError")),
])
def test_without_the_platform_a_module_says_what_to_install(compiled_only, module, shown):
    assert compiled_only(f"import {module}") == shown


def test_a_host_module_that_lacks_a_name_keeps_its_error(compiled_only):
    # The host's own korvel_core.llm is there: a name it lacks is the host's error, not a missing install.
    package = compiled_only.root / "korvel_core" / "llm"
    (package / "__init__.py").write_text("")
    assert compiled_only("import korvel_core.store.vector_store") == (
        "AttributeError embed | module 'korvel_core.llm' has no attribute 'embed' | NoneType")
