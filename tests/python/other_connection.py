"""What another connection to a memory database reads: only what was committed."""

import sqlite3


def committed(path, sql):
    other = sqlite3.connect(path)
    try:
        return other.execute(sql).fetchall()
    finally:
        other.close()
