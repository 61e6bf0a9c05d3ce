"""Speed and peak memory of the three importers next to the host's json.loads on the same text.

Generates a tree archive and a flat archive of about 100 MB each and a markdown transcript of
about 50 MB into a temporary directory (never kept), then measures every case in a fresh
subprocess: the call's wall time and the process's peak resident memory.

    PYTHONPATH=python .venv/bin/python bench/bench_importers.py [--scale 1.0]
"""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import uuid

WORDS = ("the of and to in is that for it as with was on be by this are or from at an but not have "
         "plan trip rome code python memory session archive model answer question because data").split()
# Most messages are plain ASCII; some carry accents, some other scripts, a few emoji (which make
# the host store the whole message with 4 bytes per character).
ACCENTED = "caf\u00e9 na\u00efve \u00fcber d\u00e9j\u00e0".split()
OTHER_SCRIPTS = "\u4e2d\u6587 \u65e5\u672c\u8a9e \u0436\u0438\u0437\u043d\u044c".split()
EMOJI = ["\U0001F600", "\U0001F44D"]


def text(rnd, lo, hi):
    n = rnd.randint(lo, hi)
    words = list(WORDS)
    roll = rnd.random()
    if roll < 0.15:
        words += ACCENTED
    elif roll < 0.22:
        words += OTHER_SCRIPTS
    elif roll < 0.27:
        words += EMOJI
    out, lines = [], []
    while n > 0:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 14)))
        lines.append(line)
        n -= len(line)
        if rnd.random() < 0.15:
            lines.append("")
        if rnd.random() < 0.03:
            lines += ["```python", "def f(x):", '    return {"k": x}  # "quoted"', "```"]
    out = "\n".join(lines)
    return out


def uid(rnd):
    return str(uuid.UUID(int=rnd.getrandbits(128), version=4))


def tree_conversation(rnd, i):
    t0 = 1.6e9 + rnd.random() * 1e8
    root = uid(rnd)
    nodes = {root: {"id": root, "message": None, "parent": None, "children": []}}

    def add(parent, role, k, body):
        nid = uid(rnd)
        parts = [body]
        if role == "user" and rnd.random() < 0.1:
            parts.insert(0, {"content_type": "image_asset_pointer", "asset_pointer": "file-service://file-" + uid(rnd),
                             "size_bytes": rnd.randint(1000, 9000000), "width": 1024, "height": 768, "fovea": None,
                             "metadata": {"dalle": None, "sanitized": True}})
        msg = {"id": nid, "author": {"role": role, "name": None, "metadata": {}},
               "create_time": t0 + k * 30.5, "update_time": None,
               "content": {"content_type": "multimodal_text" if len(parts) > 1 else "text", "parts": parts},
               "status": "finished_successfully", "end_turn": role == "assistant" or None, "weight": 1.0,
               "metadata": {"model_slug": "model-x", "default_model_slug": "model-x", "parent_id": parent,
                            "request_id": uid(rnd), "timestamp_": "absolute", "finish_details": {"type": "stop"},
                            "citations": [], "is_complete": True},
               "recipient": "all", "channel": None}
        nodes[nid] = {"id": nid, "message": msg, "parent": parent, "children": []}
        nodes[parent]["children"].append(nid)
        return nid

    prev = add(root, "system", 0, "")
    for k in range(1, rnd.randint(4, 40)):
        role = "user" if k % 2 else "assistant"
        if role == "assistant" and rnd.random() < 0.15:  # a regenerated reply left on a side branch
            side = add(prev, "assistant", k, text(rnd, 200, 2500))
            add(side, "user", k + 1, text(rnd, 20, 300))
        prev = add(prev, role, k, text(rnd, 20, 400) if role == "user" else text(rnd, 200, 3000))
    cid = uid(rnd)
    return {"title": text(rnd, 10, 40).split("\n")[0], "create_time": t0, "update_time": t0 + 3600,
            "mapping": nodes, "moderation_results": [], "current_node": prev, "plugin_ids": None,
            "conversation_id": cid, "conversation_template_id": None, "gizmo_id": None, "is_archived": False,
            "safe_urls": [], "default_model_slug": "model-x", "id": cid}


def flat_conversation(rnd, i):
    stamp = "2024-%02d-%02dT10:20:30.123456Z" % (rnd.randint(1, 12), rnd.randint(1, 28))
    messages = []
    for k in range(rnd.randint(2, 40)):
        sender = "human" if k % 2 == 0 else "assistant"
        body = text(rnd, 20, 400) if sender == "human" else text(rnd, 200, 3000)
        messages.append({"uuid": uid(rnd), "text": body,
                         "content": [{"start_timestamp": stamp, "stop_timestamp": stamp, "type": "text",
                                      "text": body, "citations": []}],
                         "sender": sender, "created_at": stamp, "updated_at": stamp,
                         "attachments": [], "files": [{"file_name": "notes.pdf"}] if rnd.random() < 0.05 else []})
    return {"uuid": uid(rnd), "name": text(rnd, 10, 40).split("\n")[0], "created_at": stamp,
            "updated_at": stamp, "account": {"uuid": uid(rnd)}, "chat_messages": messages}


def transcript_chunk(rnd, i):
    lines = [f"## Session {i} on 2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}", ""]
    for k in range(rnd.randint(2, 30)):
        who = rnd.choice(["**User:**", "User:", "Q:", "### Human:", "Me:"] if k % 2 == 0 else
                         ["**Assistant:**", "Assistant:", "A:", "AI:", "Bot:"])
        lines.append(f"{who} {text(rnd, 20, 1500)}")
        lines.append("")
    lines.append(rnd.choice(["---", "***", ""]))
    return "\n".join(lines)


def generate(path, size, make, kind):
    rnd = random.Random(20240501)
    written, i = 0, 0
    with open(path, "w", encoding="utf-8") as f:
        if kind == "json":
            f.write("[")
        while written < size:
            piece = make(rnd, i)
            piece = json.dumps(piece) if kind == "json" else piece + "\n"
            if kind == "json" and i:
                piece = ", " + piece
            f.write(piece)
            written += len(piece)
            i += 1
        if kind == "json":
            f.write("]")
    return i


def resident_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(case, path):
    """Runs in a fresh process: reads the input, then times one call."""
    raw = open(path, encoding="utf-8").read()
    # Reading the file briefly holds its bytes and its text at once; the peak that counts is the
    # one during the call, so the high-water mark is reset once the input is in place.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = resident_kb("VmRSS")
    if case == "json.loads":
        call = lambda: json.loads(raw)
    else:
        module, func = case.rsplit(".", 1)
        mod = __import__(f"korvel_core.sources.{module}", fromlist=[func])
        call = lambda: getattr(mod, func)(raw)
    t = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - t
    count = len(result)
    peak = resident_kb("VmHWM")
    print(json.dumps({"seconds": seconds, "peak_kb": peak, "before_kb": before, "count": count}))


def run(case, path):
    out = subprocess.run([sys.executable, __file__, "--measure", case, path], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout)


def interpreter_kb():
    out = subprocess.run([sys.executable, "-c", "import resource, korvel_core.sources.tree_archive;"
                          "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"],
                         check=True, capture_output=True, text=True, env=os.environ)
    return int(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", nargs=2)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=["tree", "flat", "transcript"])
    args = ap.parse_args()
    if args.measure:
        return measure(*args.measure)

    mb = 1 << 20
    base = interpreter_kb() / 1024
    print(f"interpreter with a module loaded: {base:.0f} MB resident")
    with tempfile.TemporaryDirectory() as tmp:
        cases = [
            ("tree archive", "tree.json", int(100 * mb * args.scale), tree_conversation, "json", "tree_archive.parse_tree_archive"),
            ("flat archive", "flat.json", int(100 * mb * args.scale), flat_conversation, "json", "flat_archive.parse_flat_archive"),
            ("transcript", "chat.md", int(50 * mb * args.scale), transcript_chunk, "md", "text_transcript.parse_text_transcript"),
        ]
        for label, name, size, make, kind, importer in cases:
            if args.only and not label.startswith(args.only):
                continue
            path = os.path.join(tmp, name)
            pieces = generate(path, size, make, kind)
            size_mb = os.path.getsize(path) / mb
            print(f"\n{label}: {size_mb:.1f} MB, {pieces} conversations/chunks")
            rows = [importer] + (["json.loads"] if kind == "json" else [])
            best = {}
            for case in rows:
                runs = [run(case, path) for _ in range(args.repeat)]
                r = min(runs, key=lambda x: x["seconds"])
                best[case] = r
                peak = max(x["peak_kb"] for x in runs) / 1024
                print(f"  {case:40s} {r['seconds']:7.3f} s  {size_mb / r['seconds']:7.1f} MB/s  "
                      f"peak {peak:7.1f} MB = {peak / size_mb:4.2f} x input  "
                      f"(before the call: {r['before_kb'] / 1024:.0f} MB)  -> {r['count']} items")
            if kind == "json":
                ratio = best[importer]["seconds"] / best["json.loads"]["seconds"]
                print(f"  importer / json.loads alone: {ratio:.2f} (goal <= 0.50)")


if __name__ == "__main__":
    main()
