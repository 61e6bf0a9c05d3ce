"""Speed of multimodal enrichment next to the host's own tools on the same inputs, in one run.

- Lenient base64 decoding of 1 MB to 50 MB payloads, in one line and broken into 76-character
  lines: `to_raw_file` against `base64.b64decode`, in MB of payload text per second.
- Reading a local file through `read_file_uri` (resolution, root and size checks included)
  against `open(path, "rb").read()`, in MB per second; the files sit in a temporary directory
  and are read once before timing, so both read from the page cache.
- 100 items enriched with a parser that answers at once: the cost per item of
  `enrich_content_items` against the same work written in plain asyncio (a semaphore and
  gather over tasks), both run through asyncio.run.

Rounds alternate between ours and the alternative; each figure is the median of its rounds.

    PYTHONPATH=python .venv/bin/python bench/bench_enrich.py [--rounds 9]
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import os
import statistics
import tempfile
import time
from pathlib import Path

from korvel_core.knowledge import enrich

MB = 1 << 20


def median_pair(rounds, ours, theirs):
    """Median seconds of each, with the two alternating round by round."""
    a, b = [], []
    for _ in range(rounds):
        t = time.perf_counter()
        ours()
        a.append(time.perf_counter() - t)
        t = time.perf_counter()
        theirs()
        b.append(time.perf_counter() - t)
    return statistics.median(a), statistics.median(b)


def row(label, size, ours, theirs):
    print(f"  {label:<34} {size / MB / ours:9.0f} MB/s {size / MB / theirs:9.0f} MB/s {theirs / ours:7.2f}x")


def bench_base64(rounds):
    print("lenient base64 decoding                ours (to_raw_file)   base64.b64decode   ratio")
    for mb in (1, 10, 50):
        raw = os.urandom(mb * MB)
        for layout, text in (("one line", base64.b64encode(raw).decode()),
                             ("76-char lines", base64.encodebytes(raw).decode())):
            item = {"type": "image", "base64": text, "ext": "png"}
            assert enrich.to_raw_file(item).content == raw
            ours, theirs = median_pair(rounds, lambda: enrich.to_raw_file(item), lambda: base64.b64decode(text))
            row(f"{mb:>2} MB, {layout}", len(text), ours, theirs)


def bench_file(rounds, folder: Path):
    print("local file reading                     ours (read_file_uri) open().read()      ratio")
    for mb in (1, 10, 50):
        path = folder / f"file_{mb}.bin"
        path.write_bytes(os.urandom(mb * MB))
        uri = path.as_uri()
        assert enrich.read_file_uri(uri)[0] == path.read_bytes()

        def theirs():
            with open(path, "rb") as f:
                return f.read()

        ours, theirs = median_pair(rounds, lambda: enrich.read_file_uri(uri), theirs)
        row(f"{mb:>2} MB", mb * MB, ours, theirs)


class Answer:
    text = "parsed"


async def answer_at_once(raw_file, *, llm=None):
    return Answer


async def plain_asyncio_enrich(items, max_concurrency=4):
    """The same work in plain asyncio: targets, a semaphore, one task per target, gather."""
    targets = [it for it in items if it.get("type") != "text" and "parsed_content" not in it]
    if not targets:
        return
    semaphore = asyncio.Semaphore(max(1, int(max_concurrency)))

    async def parse_one(item):
        async with semaphore:
            raw = enrich.build_raw_file(item)
            result = await answer_at_once(raw, llm=None)
            item["parsed_content"] = result.text
            item["parse_status"] = "success"

    await asyncio.gather(*(parse_one(it) for it in targets))


def bench_items(rounds, n=100):
    payload = base64.b64encode(b"\x89PNG" + bytes(60)).decode()

    def fresh():
        return [{"type": "image", "base64": payload, "ext": "png"} for _ in range(n)]

    enrich.parse.aparse_raw_file = answer_at_once  # the module reads it at each parse
    ours_items, theirs_items = [], []

    def ours():
        enrich.enrich_content_items(ours_items.pop())

    def theirs():
        asyncio.run(plain_asyncio_enrich(theirs_items.pop()))

    ours_items[:] = [fresh() for _ in range(rounds)]
    theirs_items[:] = [fresh() for _ in range(rounds)]
    t_ours, t_theirs = median_pair(rounds, ours, theirs)
    print("enrichment, parser answering at once   ours                 plain asyncio      ratio")
    print(f"  {n} items, per item                  {t_ours / n * 1e6:9.1f} us     {t_theirs / n * 1e6:9.1f} us "
          f"{t_theirs / t_ours:7.2f}x")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    bench_base64(args.rounds)
    with tempfile.TemporaryDirectory() as tmp:
        bench_file(args.rounds, Path(tmp))
    bench_items(args.rounds)


if __name__ == "__main__":
    main()
