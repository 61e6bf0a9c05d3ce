"""The two distributions, read from their configuration without building anything: korvel-core
(pyproject.toml) ships the compiled modules, which CMake installs with their stubs and py.typed,
and nothing that would overwrite a host's own platform; korvel-standins (standins/pyproject.toml)
ships the stand-ins of that platform. Every file under python/ belongs to exactly one of them."""

import fnmatch
import importlib.machinery
import tomllib
from pathlib import Path, PurePosixPath

ROOT = Path(__file__).resolve().parents[2]
PYTHON = ROOT / "python"


def _is_build_output(path: Path) -> bool:
    """Bytecode, and the extension modules that scripts/build places beside the sources."""
    return "__pycache__" in path.parts or path.suffix == ".pyc" or any(
        path.name.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def _wheel_files(project: Path) -> set[PurePosixPath]:
    """The paths inside the wheel that the build backend copies from the source tree: the package
    folders of wheel.packages and the entries of wheel.force-include (which skip bytecode), less
    wheel.exclude. Files that CMake installs are not among them."""
    wheel = tomllib.loads((project / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["scikit-build"]["wheel"]
    packages = wheel.get("packages")
    assert packages is not None, f"{project.name}: wheel.packages unset would pick the package folder by its name"
    if isinstance(packages, list):
        packages = {Path(p).name: p for p in packages}
    sources = {src: dest for dest, src in packages.items()} | wheel.get("force-include", {})

    files = set()
    for source, dest in sources.items():
        source = (project / source).resolve()
        if source.is_file():
            files.add(PurePosixPath(dest))
            continue
        for path in source.rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
                files.add(PurePosixPath(dest) / path.relative_to(source).as_posix())
    # A gitignore pattern without a slash matches a file name in any folder; one with a slash (not
    # at its end) matches the path from the wheel's root. Only these two forms are read here.
    excluded = wheel.get("exclude", [])
    assert [p for p in excluded if p.endswith("/") or "**" in p] == [], f"{project.name}: unread exclude pattern"

    def is_excluded(f: PurePosixPath) -> bool:
        return any(fnmatch.fnmatchcase(str(f), p.lstrip("/")) if "/" in p else fnmatch.fnmatchcase(f.name, p)
                   for p in excluded)
    return {f for f in files if not is_excluded(f)}


def _cmake_installed() -> set[PurePosixPath]:
    """What cmake/korvel.cmake and CMakeLists.txt install from python/: each module's stub, and
    py.typed. test_stubs pairs every stub with a built module."""
    return {PurePosixPath(p.relative_to(PYTHON).as_posix())
            for p in [*PYTHON.rglob("*.pyi"), PYTHON / "korvel_core" / "py.typed"]}


SOURCES = {PurePosixPath(p.relative_to(PYTHON).as_posix())
           for p in PYTHON.rglob("*") if p.is_file() and not _is_build_output(p.relative_to(PYTHON))}
CORE = _wheel_files(ROOT) | _cmake_installed()
STANDINS = _wheel_files(ROOT / "standins")


def test_every_file_under_python_belongs_to_exactly_one_distribution():
    assert sorted(map(str, SOURCES - CORE - STANDINS)) == [], "in neither distribution"
    assert sorted(map(str, CORE & STANDINS)) == [], "in both distributions"
    # Nor does either ship a file from outside python/ into the packages, or a module built in place.
    assert sorted(map(str, (CORE | STANDINS) - SOURCES)) == []


def test_korvel_core_ships_no_python_file_of_the_host():
    # A host's korvel_core package has its own __init__ files and platform modules, and its own
    # korvel_algo: a wheel that held any of them would overwrite them, and uninstalling it would
    # delete them. The compiled modules import without them, as parts of namespace packages.
    assert sorted(str(f) for f in CORE if f.suffix == ".py" or f.parts[0] != "korvel_core") == []
