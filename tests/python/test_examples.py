"""The examples run as a reader runs them: each file on its own, from another folder, on the offline
stand-ins, and prints its part of the tour; examples/memory_demo.py prints every part."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# What would send the examples to a model service instead of the offline stand-ins.
SERVICE_ENV = re.compile(r"API_KEY|^KORVEL_|^OPENAI_")

AGENT = r"ingested agent_trace\.json: 29 messages, 28 of them kept"
ITERATIVE = r"chosen session: trip-2024-05"
RECALL = r"reranked candidates"
ENRICH = r"multimodal turn: whiteboard\.png parsed"


def run_example(name, cwd):
    env = {k: v for k, v in os.environ.items() if not SERVICE_ENV.search(k)}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, str(ROOT / "examples" / name)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


@pytest.mark.parametrize("name, shown", [
    ("memory_demo.py", [AGENT, ITERATIVE, RECALL, ENRICH]),
    ("agent_demo.py", [AGENT]),
    ("iterative_demo.py", [ITERATIVE]),
    ("recall_demo.py", [RECALL]),
    ("enrich_demo.py", [ENRICH]),
])
def test_an_example_run_on_its_own_prints_its_part(tmp_path, name, shown):
    proc = run_example(name, tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    for pattern in shown:
        assert re.search(pattern, proc.stdout), f"{name} printed no line like {pattern!r}"


def test_the_agent_part_counts_the_messages_as_its_status_record_does(tmp_path):
    out = run_example("agent_demo.py", tmp_path).stdout
    kept = re.search(r"(\d+) of them kept", out).group(1)
    assert re.search(rf"^  messages +{kept}$", out, flags=re.M)
