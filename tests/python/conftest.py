import ctypes
import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Test-only extension modules (the coroutine probe) stay in the build tree of scripts/build.
sys.path.append(str(Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "python"))

from host_proxies import MaskedProxy, Proxy  # noqa: E402
from korvel_core.store import sqlite as db  # noqa: E402


@pytest.fixture
def conn(tmp_path):
    connection = db.connect(str(tmp_path / "mem.db"))
    yield connection
    connection.close()


@pytest.fixture(params=[Proxy, MaskedProxy], ids=["proxy", "masked_proxy"])
def proxy_of(request):
    """Makes a recording proxy of an object, of each kind in turn."""
    return request.param


@pytest.fixture
def int_digit_limit():
    """Sets the host's limit on the digits of integer texts (sys.set_int_max_str_digits) for the
    test; the limit in force before is put back after it."""
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


@pytest.fixture
def fresh_python():
    """Runs a program in a new interpreter that finds the modules this one finds (under
    scripts/sanitize, the instrumented ones). For hostile host objects that could make a module
    read freed memory or wait for itself: a crash or a hang shows as the program's failure
    (subprocess.TimeoutExpired), not as the end of the test run."""
    def run(code, env=None, timeout=300):
        environ = dict(os.environ, **(env or {}), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environ, capture_output=True,
                              text=True, timeout=timeout)
    return run


@pytest.fixture(params=[False, True], ids=["plain", "while_handling"])
def raised_by(request):
    """Runs a call that must raise: plainly, or inside the `except` block of another exception.
    Returns the error and the exception being handled when it was raised (None when plain), so a
    test can check the chaining (`__context__`) that a `raise` in the caller's place would give."""
    def run(call):
        handled = KeyError("being handled") if request.param else None
        with pytest.raises(BaseException) as caught:
            if handled is None:
                call()
            else:
                try:
                    raise handled
                except KeyError:
                    call()
        return caught.value, handled
    return run


def pytest_sessionfinish(session):
    """Under scripts/sanitize, looks for memory lost during the run while the interpreter still
    holds everything it owns (at exit it frees too little for a check to mean anything)."""
    leak_check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None)
    if leak_check is None:
        return
    gc.collect()
    # The interpreter keeps the frames still running (of this thread and of threads a test left
    # behind) on a stack of its own, mapped outside the heap where LeakSanitizer does not look:
    # what only they hold, their frame objects and their local values, would be reported as lost.
    # This list holds them where it looks.
    running = [(frame, list(frame.f_locals.values()))  # noqa: F841
               for top in sys._current_frames().values() for frame in _outward(top)]
    with session.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        if leak_check():
            # The interpreter has no frame pointers, at which the fast unwinding stops.
            print("LeakSanitizer found memory lost during the run (report above); for whole allocation "
                  "stacks, run again with fast_unwind_on_malloc=0 added to ASAN_OPTIONS", file=sys.stderr)
            session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _outward(frame):
    while frame is not None:
        yield frame
        frame = frame.f_back
