import pytest

from korvel_core.store import sqlite as db


@pytest.fixture
def conn(tmp_path):
    connection = db.connect(str(tmp_path / "mem.db"))
    yield connection
    connection.close()
