"""The connection's memory as rows stream: executemany over a generator of 1,000,000 rows of 100
bytes, then iterating SELECT * over them, next to Python's own sqlite3 doing the same in the same
run. Each side runs each phase in a child process of its own, whose growth of resident memory
over the phase (its peak, less what it held as the phase began) is the figure; the time is
printed beside it. About a minute.

    PYTHONPATH=python .venv/bin/python bench/bench_connection.py [--rows 1000000] [--width 100]
"""

import argparse
import json
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SIDES = {"python sqlite3": "sqlite3", "korvel_core": "ours"}


# ---- in the child -----------------------------------------------------------------------------

def _status_kb(field):
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


class Peak:
    """Growth of resident memory from now: the kernel's high-water mark, reset here, less the
    resident memory now (Linux); where the mark cannot be reset, the process's peak so far."""

    def __init__(self):
        try:
            with open("/proc/self/clear_refs", "w", encoding="ascii") as clear:
                clear.write("5")
            self.base, self.mark = _status_kb("VmRSS"), lambda: _status_kb("VmHWM")
        except OSError:
            self.base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            self.mark = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def growth_mb(self):
        return max(0, self.mark() - self.base) / 1024


def _connect(side, path):
    if side == "sqlite3":
        return sqlite3.connect(path)
    from korvel_core.store import sqlite as db
    return db.connect(path)


def child(side, phase, path, rows, width):
    conn = _connect(side, path)
    text = "x" * width
    if phase == "executemany":
        conn.execute("CREATE TABLE big (x TEXT)")
        conn.commit()
        peak, t = Peak(), time.perf_counter()
        conn.executemany("INSERT INTO big VALUES (?)", ((text,) for _ in range(rows)))
        conn.commit()
        figures = {"seconds": time.perf_counter() - t, "whole": peak.growth_mb()}
    else:
        peak, t = Peak(), time.perf_counter()
        cursor = conn.execute("SELECT * FROM big")
        next(cursor)
        first = peak.growth_mb()
        count = 1 + sum(1 for _ in cursor)
        assert count == rows, count
        figures = {"seconds": time.perf_counter() - t, "first": first, "whole": peak.growth_mb()}
    conn.close()
    print(json.dumps(figures))


# ---- in the parent ----------------------------------------------------------------------------

def measure(side, phase, path, args):
    result = subprocess.run([sys.executable, __file__, "--child", side, phase, str(path), str(args.rows),
                             str(args.width)], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"the {side} child of the {phase} phase failed:\n{result.stderr}")
    return json.loads(result.stdout.splitlines()[-1])


def main():
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--width", type=int, default=100, help="bytes of text in each row")
    ap.add_argument("--child", nargs=3, metavar=("SIDE", "PHASE", "PATH"), help=argparse.SUPPRESS)
    ap.add_argument("child_args", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        side, phase, path = args.child
        return child(side, phase, path, int(args.child_args[0]), int(args.child_args[1]))

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {name: Path(tmp) / f"{side}.db" for name, side in SIDES.items()}
        print(f"phase 1 of 2: executemany over a generator of {args.rows:,} rows of {args.width} bytes, "
              "each side in a child process of its own ...")
        for name, side in SIDES.items():
            r = results[name, "executemany"] = measure(side, "executemany", paths[name], args)
            print(f"  {name:14}  peak memory +{r['whole']:8.1f} MB   {r['seconds']:6.2f} s")
        print(f"phase 2 of 2: iterating SELECT * FROM big over the {args.rows:,} rows, each side in a child "
              "process of its own ...")
        for name, side in SIDES.items():
            r = results[name, "iterate"] = measure(side, "iterate", paths[name], args)
            print(f"  {name:14}  peak memory +{r['whole']:8.1f} MB (+{r['first']:.1f} MB before the first row)"
                  f"   {r['seconds']:6.2f} s")

    ours, theirs = "korvel_core", "python sqlite3"
    print(f"\n{args.rows:,} rows of {args.width} bytes; memory is the growth of resident memory over the phase")
    print(f"{'':34}{'korvel_core':>14}{'python sqlite3':>16}{'difference':>12}")
    for label, phase, key, unit in [("executemany: peak memory", "executemany", "whole", "MB"),
                                    ("iterate: memory before first row", "iterate", "first", "MB"),
                                    ("iterate: peak memory", "iterate", "whole", "MB"),
                                    ("executemany: time", "executemany", "seconds", "s"),
                                    ("iterate: time", "iterate", "seconds", "s")]:
        a, b = results[ours, phase][key], results[theirs, phase][key]
        print(f"{label + ' (' + unit + ')':34}{a:14.2f}{b:16.2f}{a - b:+12.2f}")


if __name__ == "__main__":
    main()
