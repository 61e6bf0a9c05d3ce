"""A program that ends while another of its threads is inside one of the modules' calls exits as
it would with Python's own sqlite3 in its place: the thread stays where it is, and the process
exits with the status the program gives it."""

import pytest

# Each call spends nearly all its time with the interpreter's lock let go, and the thread calls it
# again and again: at exit the thread is almost surely inside one, or on its way back.
CALLS = {
    "sqlite3's own statement": (
        "import sqlite3\nconn = sqlite3.connect(':memory:', check_same_thread=False)",
        "conn.execute(COUNTING).fetchall()"),
    "a statement": (
        "from korvel_core.store import sqlite as db\nconn = db.connect(':memory:')",
        "conn.execute(COUNTING).fetchall()"),
    "a keyword search": (
        "from korvel_core.store import sqlite as db\nconn = db.connect(':memory:')\n"
        "QUESTION = ' '.join(f'w{i}' for i in range(3000))",
        "db.fts_search_episodes(conn, QUESTION, 5)"),
    "a vector search": (
        "import numpy as np\nfrom korvel_core.store import vector_store as vs\nvs.EMBED_DIM = 64\n"
        "store = vs.VectorStore()\n"
        "store.add_embedded(range(20000), np.random.default_rng(1).random((20000, 64), dtype=np.float32))\n"
        "Q = np.ones(64, dtype=np.float32)",
        "store.search_vec(Q, 5)"),
    # The host's connection runs its statements through Python: the lock is taken back inside.
    "a keyword search on sqlite3's connection": (
        "import sqlite3\nfrom korvel_core.search import recall\n"
        "conn = sqlite3.connect(':memory:', check_same_thread=False)\n"
        "conn.executescript('CREATE TABLE notes(body); CREATE VIRTUAL TABLE notes_fts USING fts5(body);"
        "INSERT INTO notes VALUES (\\'tea\\'); INSERT INTO notes_fts(rowid, body) VALUES (1, \\'tea\\')')",
        "recall.sparse_recall(conn, table='notes', columns=['body'], query='tea', limit=5, "
        "where_sql=f'({COUNTING_SCALAR}) > 0')"),
}

PROGRAM = """
import signal, threading
COUNTING = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT count(*) FROM c'
COUNTING_SCALAR = COUNTING
{setup}
inside = threading.Event()

def work():
    inside.set()
    while True:
        {call}

threading.Thread(target=work, daemon={daemon}).start()
inside.wait()
{ending}
"""

ENDINGS = {
    # The program's last line ends it; the daemon thread is inside a call.
    "daemon thread": (True, "import time; time.sleep(0.3)", 0),
    # Ctrl-C while Python waits at exit for a thread that never ends: exit goes on without it.
    "Ctrl-C during the wait for a thread": (
        False, "signal.signal(signal.SIGALRM, signal.default_int_handler)\nsignal.setitimer(signal.ITIMER_REAL, 0.5)",
        None),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("call", CALLS)
def test_exit_with_a_thread_inside_a_call(fresh_python, call, ending):
    setup, body = CALLS[call]
    daemon, last_lines, status = ENDINGS[ending]
    program = PROGRAM.format(setup=setup, call=body, daemon=daemon, ending=last_lines)
    reference = fresh_python(PROGRAM.format(setup=CALLS["sqlite3's own statement"][0],
                                            call=CALLS["sqlite3's own statement"][1], daemon=daemon,
                                            ending=last_lines), timeout=60)
    for _ in range(3):
        done = fresh_python(program, timeout=60)
        assert "terminate called" not in done.stderr
        assert done.returncode == reference.returncode, done.stderr
    if status is not None:
        assert reference.returncode == status
