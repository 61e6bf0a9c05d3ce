"""Every built module: an error raised while it loads reaches the importer with its own class."""

import os
import subprocess
import sys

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
