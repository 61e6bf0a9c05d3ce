"""Speed and peak memory of the three importers next to the host's json.loads on the same text.

Generates, into a temporary directory (never kept), archives and transcripts of several shapes:
the mixed ones (a tree archive and a flat archive of about 100 MB each, a markdown transcript of
about 50 MB) and, at about 18 MB each, three shapes of real exports: mostly non-ASCII text (which
json.dumps writes as \\u escapes), long text-heavy messages, and many short messages. Every case is
measured in several fresh subprocesses (page faults and first-touch costs included for both sides,
as a host importing one export pays them); the figures quoted are the medians of those runs, the
two sides run alternately so that a change in the machine's load reaches both.
Where the C++ benchmark importers_core_bench is built, the core's own speed on the same file is
printed too.

The whole run takes about two minutes.

    PYTHONPATH=python .venv/bin/python bench/bench_importers.py [--scale 1.0] [--only tree]
"""

import argparse
import functools
import json
import os
import random
import resource
import statistics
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


# Words of mostly non-ASCII text: accented Latin, Cyrillic, Greek, CJK.
NON_ASCII = ("caf\u00e9 na\u00efve \u00fcber d\u00e9j\u00e0 \u00e9t\u00e9 stra\u00dfe "
             "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u0434\u0430\u043d\u043d\u044b\u0435 "
             "\u03b3\u03b5\u03b9\u03b1 \u03ba\u03cc\u03c3\u03bc\u03bf\u03c2 "
             "\u4e2d\u6587 \u65e5\u672c\u8a9e \u8bb0\u5fc6 \u6570\u636e \u4f1a\u8bdd").split()


def text(rnd, lo, hi, mix="mixed"):
    n = rnd.randint(lo, hi)
    words = list(WORDS)
    roll = rnd.random()
    if mix == "non_ascii":
        words = list(NON_ASCII) + WORDS[:6]
        if roll < 0.1:
            words += EMOJI
    elif roll < 0.15:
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


# Message lengths (characters) and counts per conversation of each shape.
SHAPES = {
    "mixed": dict(mix="mixed", user=(20, 400), assistant=(200, 3000), messages=(4, 40), chunk=(20, 1500)),
    "escaped non-ASCII": dict(mix="non_ascii", user=(20, 400), assistant=(200, 3000), messages=(4, 40),
                              chunk=(20, 1500)),
    "long messages": dict(mix="mixed", user=(500, 4000), assistant=(4000, 20000), messages=(2, 12),
                          chunk=(2000, 20000)),
    "many short messages": dict(mix="mixed", user=(5, 60), assistant=(10, 120), messages=(20, 120),
                                chunk=(5, 80)),
}


def uid(rnd):
    return str(uuid.UUID(int=rnd.getrandbits(128), version=4))


def tree_conversation(rnd, i, shape):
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
    for k in range(1, rnd.randint(*shape["messages"])):
        role = "user" if k % 2 else "assistant"
        if role == "assistant" and rnd.random() < 0.15:  # a regenerated reply left on a side branch
            side = add(prev, "assistant", k, text(rnd, *shape["assistant"], shape["mix"]))
            add(side, "user", k + 1, text(rnd, *shape["user"], shape["mix"]))
        prev = add(prev, role, k, text(rnd, *shape[role], shape["mix"]))
    cid = uid(rnd)
    return {"title": text(rnd, 10, 40, shape["mix"]).split("\n")[0], "create_time": t0, "update_time": t0 + 3600,
            "mapping": nodes, "moderation_results": [], "current_node": prev, "plugin_ids": None,
            "conversation_id": cid, "conversation_template_id": None, "gizmo_id": None, "is_archived": False,
            "safe_urls": [], "default_model_slug": "model-x", "id": cid}


def flat_conversation(rnd, i, shape):
    stamp = "2024-%02d-%02dT10:20:30.123456Z" % (rnd.randint(1, 12), rnd.randint(1, 28))
    messages = []
    for k in range(rnd.randint(max(1, shape["messages"][0] - 2), shape["messages"][1])):
        sender = "human" if k % 2 == 0 else "assistant"
        body = text(rnd, *shape["user" if sender == "human" else "assistant"], shape["mix"])
        messages.append({"uuid": uid(rnd), "text": body,
                         "content": [{"start_timestamp": stamp, "stop_timestamp": stamp, "type": "text",
                                      "text": body, "citations": []}],
                         "sender": sender, "created_at": stamp, "updated_at": stamp,
                         "attachments": [], "files": [{"file_name": "notes.pdf"}] if rnd.random() < 0.05 else []})
    return {"uuid": uid(rnd), "name": text(rnd, 10, 40, shape["mix"]).split("\n")[0], "created_at": stamp,
            "updated_at": stamp, "account": {"uuid": uid(rnd)}, "chat_messages": messages}


def transcript_chunk(rnd, i, shape):
    lines = [f"## Session {i} on 2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}", ""]
    for k in range(rnd.randint(2, 30 if shape["chunk"][1] > 100 else 120)):
        who = rnd.choice(["**User:**", "User:", "Q:", "### Human:", "Me:"] if k % 2 == 0 else
                         ["**Assistant:**", "Assistant:", "A:", "AI:", "Bot:"])
        lines.append(f"{who} {text(rnd, *shape['chunk'], shape['mix'])}")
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


def core_mb_per_s(core_bench, kind, path):
    """The importer core's own speed on the file, from the C++ benchmark (best of 3 rounds)."""
    out = subprocess.run([core_bench, kind, path, "3"], check=True, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "importer core" in line:
            return float(line.split()[-2])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", nargs=2)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--repeat", type=int, default=5, help="fresh-process runs per case (median quoted)")
    ap.add_argument("--only", choices=["tree", "flat", "transcript"])
    ap.add_argument("--shape", choices=list(SHAPES), help="only this shape")
    ap.add_argument("--core-bench", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                         "build", "dev", "bench", "importers_core_bench"),
                    help="the C++ importers_core_bench executable (skipped when missing)")
    args = ap.parse_args()
    if args.measure:
        return measure(*args.measure)

    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    mb = 1 << 20
    base = interpreter_kb() / 1024
    print(f"interpreter with a module loaded: {base:.0f} MB resident")
    core_bench = args.core_bench if os.access(args.core_bench, os.X_OK) else None
    importers = [
        ("tree archive", "json", tree_conversation, "tree_archive.parse_tree_archive", "tree"),
        ("flat archive", "json", flat_conversation, "flat_archive.parse_flat_archive", "flat"),
        ("transcript", "md", transcript_chunk, "text_transcript.parse_text_transcript", "transcript"),
    ]
    summary = []
    with tempfile.TemporaryDirectory() as tmp:
        for shape_name, shape in SHAPES.items():
            if args.shape and shape_name != args.shape:
                continue
            for label, kind, make, importer, core_kind in importers:
                if args.only and not label.startswith(args.only):
                    continue
                # The mixed shape keeps its large sizes; the shapes of real exports are 15 to 20 MB.
                if shape_name == "mixed":
                    size = int((50 if kind == "md" else 100) * mb * args.scale)
                else:
                    size = int(18 * mb * args.scale)
                path = os.path.join(tmp, f"{core_kind}.{kind}")
                print(f"\n{label}, {shape_name}: generating about {size / mb:.0f} MB ...")
                pieces = generate(path, size, functools.partial(make, shape=shape), kind)
                size_mb = os.path.getsize(path) / mb
                print(f"{label}, {shape_name}: {size_mb:.1f} MB, {pieces} conversations/chunks; "
                      f"{args.repeat} fresh processes per case ...")
                rows = [importer] + (["json.loads"] if kind == "json" else [])
                runs = {case: [] for case in rows}
                for _ in range(args.repeat):
                    for case in rows:
                        runs[case].append(run(case, path))
                best = {}
                for case in rows:
                    r = dict(runs[case][0])
                    r["seconds"] = statistics.median(x["seconds"] for x in runs[case])
                    best[case] = r
                    spread = max(x["seconds"] for x in runs[case]) - min(x["seconds"] for x in runs[case])
                    peak = max(x["peak_kb"] for x in runs[case]) / 1024
                    print(f"  {case:40s} {r['seconds']:7.3f} s (median, spread {spread:5.3f})  "
                          f"{size_mb / r['seconds']:7.1f} MB/s  "
                          f"peak {peak:7.1f} MB = {peak / size_mb:4.2f} x input  "
                          f"(before the call: {r['before_kb'] / 1024:.0f} MB)  -> {r['count']} items")
                core = core_mb_per_s(core_bench, core_kind, path) if core_bench else None
                end_to_end = size_mb / best[importer]["seconds"]
                if core:
                    print(f"  {'importer core alone (C++)':40s} {size_mb / core:7.3f} s  {core:7.1f} MB/s")
                if kind == "json":
                    ratio = best[importer]["seconds"] / best["json.loads"]["seconds"]
                    print(f"  importer / json.loads alone: {ratio:.2f} (goal <= 0.35)")
                    figure, met = f"{ratio:.2f} x json.loads", ratio <= 0.35
                else:
                    print(f"  end to end: {end_to_end:.1f} MB/s (goal >= 200)")
                    figure, met = f"{end_to_end:.0f} MB/s", end_to_end >= 200
                summary.append((label, shape_name, figure, end_to_end, core, met))
    print("\nsummary, medians (goals: archives <= 0.35 x json.loads, transcript >= 200 MB/s end to end)")
    for label, shape_name, figure, end_to_end, core, met in summary:
        core_text = f"core {core:6.1f} MB/s" if core else "core -"
        print(f"  {label:13s} {shape_name:20s} {figure:16s} {end_to_end:7.1f} MB/s end to end  {core_text}  "
              f"{'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
