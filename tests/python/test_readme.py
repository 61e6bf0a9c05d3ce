"""The README's Python snippets run as written: in order, as one script, in a folder prepared as the
README says (a copy of the bundled example data), on the offline stand-ins, and print what the
README shows: its lines that begin with "#> ", in order."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# What would send the snippets to a model service instead of the offline stand-ins.
SERVICE_ENV = re.compile(r"API_KEY|^KORVEL_|^OPENAI_")


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def test_the_readme_snippets_run_in_order(tmp_path):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 4
    shutil.copytree(ROOT / "examples" / "data", tmp_path / "data")
    script = tmp_path / "readme_snippets.py"
    script.write_text("\n".join(f"# README snippet {i}\n{b}" for i, b in enumerate(blocks, 1)), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not SERVICE_ENV.search(k)}
    env["PYTHONPATH"] = str(ROOT / "python")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    shown = [line[len("#> "):] for block in blocks for line in block.splitlines() if line.startswith("#> ")]
    assert len(shown) >= 4
    assert proc.stdout.splitlines() == shown
