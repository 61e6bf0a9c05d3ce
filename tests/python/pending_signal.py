"""Real signals that arrive while a keyword search runs, and episodes whose searches take seconds."""

import _thread
import operator
import signal
import threading

from korvel_core.store import sqlite as db

VOCABULARY = 20_000
# Every word of the vocabulary once: FTS5 weighs all 20,000 phrases for each of the 2,000
# episodes, which takes seconds; the signals come a tenth of a second apart.
SLOW_QUESTION = " ".join(f"w{j}" for j in range(VOCABULARY))
# A million distinct words: a keyword search prepares it for about two seconds before FTS5 sees it.
MANY_WORDS = " ".join(f"w{j}" for j in range(1_000_000))


class Alarm(Exception):
    """What a host's own SIGINT handler raises in place of KeyboardInterrupt."""


def fill_slowly_searched(conn, episodes=2_000):
    """Episodes of 30 words each from the vocabulary, committed."""
    with db.tx(conn):
        for i in range(episodes):
            words = " ".join(f"w{(i * 7 + j) % VOCABULARY}" for j in range(30))
            db.upsert_episode(conn, title=f"w{i}", content=words, subject="ana", session_id=f"s{i}",
                              session_date="2024-05-01", created_at="2024-05-01T00:00:00Z", content_hash=f"h{i}")


def signalled(signum, handler, period=0.1):
    """A context in which `signum` arrives again and again, `period` seconds apart, and goes to
    `handler`; the handler that was there before is put back at its end."""

    class Sending:
        def __enter__(self):
            self.done = threading.Event()
            self.before = signal.signal(signum, handler)
            self.sender = threading.Thread(target=self.send)
            self.sender.start()
            return self

        def send(self):
            while not self.done.wait(period):
                signal.raise_signal(signum)

        def __exit__(self, *exc):
            self.done.set()
            self.sender.join()
            for _ in range(3):
                pass  # runs the handler for an arrival still pending
            signal.signal(signum, self.before)

    return Sending()


def interrupted(search, error=KeyboardInterrupt):
    """Calls search() while Ctrl-C (SIGINT) arrives again and again, a tenth of a second apart,
    and returns the exception that its handler raises on its third call: `error`. Python runs a
    handler only between steps of its own, so unless the search stops its statement for Ctrl-C,
    every arrival during the statement makes one call of the handler, after it, and the search
    returns. `search` runs no Python code of its own (a functools.partial of an extension's
    function)."""
    calls, armed = [], [True]

    def handler(number, frame):
        calls.append(number)
        if armed[0] and len(calls) >= 3:
            armed[0] = False  # once: a later arrival must not raise while the first is handled
            raise error()

    returned = []
    with signalled(signal.SIGINT, handler):
        try:
            returned.extend(map(operator.call, [search]))  # no Python step between the call and its result
        except error as e:
            assert not returned
            return e
        finally:
            armed[0] = False
    raise AssertionError(f"the search returned, with {len(calls)} call(s) of the handler")


def ctrl_c_while_prepared(search, after=0.1):
    """Calls search() while Ctrl-C arrives once, `after` seconds into it (for MANY_WORDS: while the
    question is prepared), from another thread as a terminal's would."""
    timer = threading.Timer(after, _thread.interrupt_main)
    timer.start()
    try:
        return search()
    finally:
        timer.cancel()
        timer.join()
