"""scripts/setup in a sandbox: a copy of the script and requirements-dev.txt, run with fake Debian,
sudo, pyenv and Python commands on a PATH that holds nothing else, so that the Python it chooses and
the packages it asks apt for show in the fakes' log and no real package, Python or .venv is touched."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ["bash", "env", "dirname", "grep", "ls", "sort", "readlink", "rm", "mkdir", "cat", "chmod"]
# What Debian 12 lacks; the fake apt of Debian 13 knows every package.
PYTHON313_DEBS = {"python3.13", "python3.13-dev", "python3.13-venv"}

# A Python of the version baked in: answers --version, makes a venv of its own kind, logs pip.
FAKE_PYTHON = r"""#!/usr/bin/env bash
case "$1" in
  --version) echo "Python @VERSION@" ;;
  -m) case "$2" in
        venv) echo "venv $0" >>"$FAKE_STATE/log"; "$FAKE_STATE/make-python" "$3/bin/python" "@VERSION@" ;;
        pip) echo "pip" >>"$FAKE_STATE/log" ;;
      esac ;;
esac
"""
MAKE_PYTHON = r"""#!/usr/bin/env bash
mkdir -p "$(dirname "$1")"
while IFS= read -r line; do echo "${line//@VERSION@/$2}"; done <"$FAKE_STATE/python.template" >"$1"
chmod +x "$1"
"""
FAKES = {
    "id": r"""#!/usr/bin/env bash
echo "$FAKE_UID"
""",
    "sudo": r"""#!/usr/bin/env bash
echo "sudo" >>"$FAKE_STATE/log"
exec "$@"
""",
    # Installed: the names in `installed`, every name when it holds "*". Owned files: `owned`.
    "dpkg-query": r"""#!/usr/bin/env bash
case "$1" in
  -W) grep -qxF -e "$3" -e "*" "$FAKE_STATE/installed" && printf 'install ok installed' ;;
  -S) grep -qxF "$2" "$FAKE_STATE/owned" && echo "python3.13-minimal: $2" ;;
esac
""",
    "apt-cache": r"""#!/usr/bin/env bash
! grep -qxF "$2" "$FAKE_STATE/unknown"
""",
    # Refuses the whole list when one name is unknown, as apt does; python3.13 installs a
    # Debian-owned python3.13 on PATH.
    "apt-get": r"""#!/usr/bin/env bash
[ "$1" = update ] && { echo "apt-get update" >>"$FAKE_STATE/log"; exit 0; }
debs=()
for arg in "$@"; do case "$arg" in install|-*) ;; *) debs+=("$arg") ;; esac; done
echo "apt-get install ${debs[*]}" >>"$FAKE_STATE/log"
for deb in "${debs[@]}"; do
  grep -qxF "$deb" "$FAKE_STATE/unknown" && { echo "E: Unable to locate package $deb" >&2; exit 100; }
done
printf '%s\n' "${debs[@]}" >>"$FAKE_STATE/installed"
if printf '%s\n' "${debs[@]}" | grep -qx python3.13; then
  "$FAKE_STATE/make-python" "$FAKE_SYSBIN/python3.13" 3.13.5
  echo "$FAKE_SYSBIN/python3.13" >>"$FAKE_STATE/owned"
fi
""",
    "pyenv": r"""#!/usr/bin/env bash
root="${PYENV_ROOT:-$HOME/.pyenv}"
case "$1" in
  root) echo "$root" ;;
  install) echo "pyenv install $2" >>"$FAKE_STATE/log"
           "$FAKE_STATE/make-python" "$root/versions/3.13.7/bin/python3.13" 3.13.7 ;;
esac
""",
}


class Sandbox:
    """A repository copy, a home, and the fakes. `system`: the version of a python3.13 on PATH,
    which a Debian package owns when `system_owned`; `shim`: a python3.13 on PATH that fails as pyenv's shim does when no 3.13
    is selected; `pyenv_versions`: folders of ~/.pyenv/versions; `pyenv`: "path", "home" (only
    in ~/.pyenv/bin) or None; `debian`: 12 or 13; `installed`: package names or "*"."""

    def __init__(self, tmp, *, system=None, system_owned=True, shim=False, pyenv_versions=(), pyenv="path", debian=12,
                 installed=(), uid=0, sudo=True):
        self.tmp = tmp
        self.repo, self.home, self.state = tmp / "repo", tmp / "home", tmp / "state"
        self.bin, self.sysbin = tmp / "bin", tmp / "sysbin"
        for d in (self.repo / "scripts", self.home, self.state, self.bin, self.sysbin):
            d.mkdir(parents=True)
        shutil.copy(ROOT / "scripts" / "setup", self.repo / "scripts" / "setup")
        shutil.copy(ROOT / "requirements-dev.txt", self.repo)
        for tool in TOOLS:
            (self.bin / tool).symlink_to(shutil.which(tool))
        for name, text in FAKES.items():
            if name == "sudo" and not sudo:
                continue
            self._script(self.bin / name if name != "pyenv" else self._pyenv_dir(pyenv), text)
        self._script(self.state / "make-python", MAKE_PYTHON)
        (self.state / "python.template").write_text(FAKE_PYTHON)
        (self.state / "log").write_text("")
        (self.state / "installed").write_text("".join(f"{d}\n" for d in installed))
        (self.state / "unknown").write_text("".join(f"{d}\n" for d in PYTHON313_DEBS) if debian == 12 else "")
        (self.state / "owned").write_text("")
        for version in pyenv_versions:
            self.make_python(self.home / ".pyenv" / "versions" / version / "bin" / "python3.13", version)
        if system:
            self.make_python(self.sysbin / "python3.13", system)
            if system_owned:
                (self.state / "owned").write_text(f"{self.sysbin / 'python3.13'}\n")
        if shim:
            self._script(self.sysbin / "python3.13", "#!/usr/bin/env bash\necho 'pyenv: python3.13: command not found' >&2\nexit 127\n")
        self.env = {"PATH": f"{self.bin}:{self.sysbin}", "HOME": str(self.home), "FAKE_STATE": str(self.state),
                    "FAKE_SYSBIN": str(self.sysbin), "FAKE_UID": str(uid)}

    def _pyenv_dir(self, pyenv):
        if pyenv is None:
            return self.tmp / "unused-pyenv"
        return self.bin / "pyenv" if pyenv == "path" else self.home / ".pyenv" / "bin" / "pyenv"

    @staticmethod
    def _script(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)

    def make_python(self, path, version):
        self._script(path, FAKE_PYTHON.replace("@VERSION@", version))

    def run(self):
        (self.state / "log").write_text("")
        proc = subprocess.run([str(self.repo / "scripts" / "setup")], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.said = proc.stdout.splitlines()
        return proc.returncode, proc.stderr, (self.state / "log").read_text().splitlines()


def apt_installs(log):
    return [line.split()[2:] for line in log if line.startswith("apt-get install")]


def venv_maker(sandbox, log):
    made = [line.split(" ", 1)[1] for line in log if line.startswith("venv ")]
    return [str(Path(p).relative_to(sandbox.tmp)) for p in made]


PYENV_313 = "home/.pyenv/versions/{}/bin/python3.13".format
SYSTEM = "sysbin/python3.13"


@pytest.mark.parametrize(
    "sandbox_args, chosen, python_debs",
    [
        pytest.param(dict(pyenv_versions=["3.13.5"]), PYENV_313("3.13.5"), [], id="pyenv 3.13.5 only"),
        # free-threaded, development and other minor versions are no 3.13.x; 3.13.10 sorts after 3.13.9
        pytest.param(dict(pyenv_versions=["3.12.1", "3.13.2", "3.13.10", "3.13.9", "3.13.11t", "3.13-dev", "3.14.0"]),
                     PYENV_313("3.13.10"), [], id="pyenv's newest 3.13.x"),
        pytest.param(dict(pyenv_versions=["3.13.0"], pyenv="home"), PYENV_313("3.13.0"), [],
                     id="pyenv off PATH"),
        pytest.param(dict(pyenv_versions=["3.13.0"], shim=True), PYENV_313("3.13.0"), [],
                     id="pyenv's shim selecting no 3.13"),
        # Debian's python3.13 keeps its headers and venv module in packages of their own
        pytest.param(dict(system="3.13.1", pyenv=None, debian=13), SYSTEM, [["python3.13-dev", "python3.13-venv"]],
                     id="system 3.13 only"),
        pytest.param(dict(system="3.13.1", pyenv_versions=["3.13.5"], debian=13), SYSTEM,
                     [["python3.13-dev", "python3.13-venv"]], id="system and pyenv"),
        pytest.param(dict(system="3.13.3", system_owned=False, pyenv=None), SYSTEM, [],
                     id="python3.13 of no Debian package on Debian 12"),
        pytest.param(dict(system="3.12.3", pyenv_versions=["3.13.5"]), PYENV_313("3.13.5"), [],
                     id="system python3.13 of another version"),
        pytest.param(dict(debian=13), SYSTEM, [["python3.13", "python3.13-dev", "python3.13-venv"]],
                     id="none on Debian 13"),
    ],
)
def test_chooses_a_python313_and_installs_the_other_packages(tmp_path, sandbox_args, chosen, python_debs):
    sandbox = Sandbox(tmp_path, **sandbox_args)
    code, err, log = sandbox.run()
    assert code == 0, err
    installs = apt_installs(log)
    assert "g++" in installs[0] and "libfaiss-dev" in installs[0]
    assert not PYTHON313_DEBS & set(installs[0])
    assert installs[1:] == python_debs
    assert venv_maker(sandbox, log) == [chosen]
    assert log[-1] == "pip"

    # A second run finds everything in place: no apt, no new .venv, pip only.
    code, err, log = sandbox.run()
    assert code == 0, err
    assert log == ["pip"]


def test_none_with_pyenv_builds_one_after_its_build_packages(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.12.1"])
    code, err, log = sandbox.run()
    assert code == 0, err
    installs = apt_installs(log)
    assert "g++" in installs[0] and not PYTHON313_DEBS & {d for i in installs for d in i}
    assert {"libssl-dev", "zlib1g-dev", "libffi-dev", "make"} <= set(installs[1])
    assert log.index("pyenv install 3.13") > log.index("apt-get install " + " ".join(installs[1]))
    assert venv_maker(sandbox, log) == [PYENV_313("3.13.7")]


@pytest.mark.parametrize("shim", [False, True])
def test_none_without_pyenv_installs_the_rest_and_says_how_to_get_one(tmp_path, shim):
    sandbox = Sandbox(tmp_path, pyenv=None, shim=shim)
    code, err, log = sandbox.run()
    assert code == 1
    installs = apt_installs(log)
    assert len(installs) == 1 and "libgtest-dev" in installs[0]
    assert "no Python 3.13" in err and "Debian 12" in err
    assert "git clone https://github.com/pyenv/pyenv.git ~/.pyenv" in err and "pyenv install 3.13" in err
    assert not (sandbox.repo / ".venv").exists()


def test_missing_packages_as_a_user_without_sudo(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.13.5"], uid=1000, sudo=False, installed=["g++", "cmake"])
    code, err, log = sandbox.run()
    assert code == 1
    assert "missing: ninja-build pkg-config" in err
    assert "needs root" in err and "apt-get install ninja-build" in err
    assert log == []


def test_a_user_runs_apt_through_sudo(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.13.5"], uid=1000)
    code, err, log = sandbox.run()
    assert code == 0, err
    apt = [i for i, line in enumerate(log) if line.startswith("apt-get")]
    assert apt and all(log[i - 1] == "sudo" for i in apt)


def test_a_user_without_sudo_needs_no_root_when_nothing_is_missing(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.13.5"], uid=1000, sudo=False, installed=["*"])
    code, err, log = sandbox.run()
    assert code == 0, err
    assert venv_maker(sandbox, log) == [PYENV_313("3.13.5")]


def test_an_existing_venv_of_another_minor_version_is_replaced(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.13.5"], installed=["*"])
    sandbox.make_python(sandbox.repo / ".venv" / "bin" / "python", "3.12.1")
    code, err, log = sandbox.run()
    assert code == 0, err
    assert venv_maker(sandbox, log) == [PYENV_313("3.13.5")]
    assert "Python 3.13.5" in (sandbox.repo / ".venv" / "bin" / "python").read_text()


def test_says_what_it_found_and_installed_and_that_it_finished(tmp_path):
    sandbox = Sandbox(tmp_path, pyenv_versions=["3.13.5"], installed=["g++", "cmake"])
    code, err, _ = sandbox.run()
    assert code == 0, err
    python = sandbox.home / ".pyenv" / "versions" / "3.13.5" / "bin" / "python3.13"
    assert sandbox.said[0].startswith("setup: installing Debian packages: ninja-build pkg-config")
    assert sandbox.said[1:] == [
        "setup: Debian packages in place: g++ cmake ninja-build pkg-config libsqlite3-dev libfaiss-dev"
        " libsimdjson-dev libutf8proc-dev libgtest-dev",
        f"setup: Python: {python} (Python 3.13.5)",
        "setup: creating the virtual environment .venv",
        "setup: packages of requirements-dev.txt in place in .venv",
        "setup: done",
    ]
    code, err, _ = sandbox.run()
    assert code == 0, err
    assert [line for line in sandbox.said if "installing" in line or "creating" in line] == []
    assert sandbox.said[-1] == "setup: done"
