import sys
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
