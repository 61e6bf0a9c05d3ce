"""Benchmark of korvel_core.conversation.iterative as a host calls it, next to the same work
written in plain Python over the same store calls, measured in the same run.

Recall: _recall_episodes on N episodes with vectors, then again with M vectors of another kind
added to the index, with and without an owner; the query vector is precomputed (embed returns
it from a dict), so the figures leave the embedder out. Two kinds of query: content words only,
and questions that also carry frequent function words (which match most episodes). p50 and p95
per call, over every query, the two implementations called in alternation.

The third pair of figures is the store calls of one recall made back to back with nothing else
(keyword search, owner's vector ids, vector search, row read): the floor under both.

Loop: retrieve_iterative of 3 rounds with a decider that answers at once (chat_text returns a
fixed reply that accepts two lines and proposes two follow-up queries): the whole call on the
store, and the loop's own cost per round with every recall served from memory, so that only the
rounds, the decider's prompt and reply handling and the final ranking remain; a last line also
keeps the decider template in memory and renders it by concatenation, leaving the model layer
stand-in's file read and str.format out of both.

By default 10,000 episodes and 100,000 vectors of another kind (under a minute); --full gives
100,000 and 1,000,000 (three to four minutes).

    PYTHONPATH=python .venv/bin/python bench/bench_iterative.py [--full | --episodes N --others M]
        [--dim 256] [--queries 40] [--rounds 7]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--episodes", type=int, default=10000)
    ap.add_argument("--others", type=int, default=100000, help="vectors of another kind added for the second pass")
    ap.add_argument("--full", action="store_true", help="100,000 episodes and 1,000,000 vectors of another kind")
    ap.add_argument("--dim", type=int, default=256, help="vector width (KORVEL_EMBED_DIM)")
    ap.add_argument("--queries", type=int, default=40, help="queries of each kind")
    ap.add_argument("--rounds", type=int, default=7, help="alternating rounds of the loop timings")
    args = ap.parse_args()
    if args.full:
        args.episodes, args.others = 100000, 1000000
    return args


ARGS = parse_args() if __name__ == "__main__" else None
if ARGS is not None:
    os.environ["KORVEL_EMBED_DIM"] = str(ARGS.dim)  # fixed when the vector index module loads

import numpy as np  # noqa: E402

from korvel_core.config import RetrievalConfig  # noqa: E402
from korvel_core.conversation import iterative as it  # noqa: E402
from korvel_core.conversation.models import Candidate, RetrievalDebug, RetrievalResult  # noqa: E402
from korvel_core.store import VectorStore  # noqa: E402
from korvel_core.store import sqlite as db  # noqa: E402

EP = db.EMBED_PREFIX_EPISODE
OWNERS = [f"user{i}" for i in range(20)]
SYLLABLES = ["ka", "lo", "mi", "ren", "tas", "vo", "pel", "dri", "sun", "ak", "bel", "cor", "dun", "fi", "gra",
             "hol", "jin", "ket", "lum", "mor", "nes", "ost", "pra", "quo", "ril", "sef", "tru", "ulm", "vex", "wen"]
FUNCTION_WORDS = 30  # the most frequent words stand for "the", "is", "my", ...


# ---- the same work in plain Python ------------------------------------------------------------


def py_recall(conn, faiss, query, k, *, owner, pool):
    pool = max(pool, k)
    with db.READ_LOCK:
        keyword = db.fts_search_episodes(conn, query, pool, owner)
        allowed = db.episode_embedding_ids(conn, owner) if owner else None
    vector = []
    if query.strip() and (allowed is None or allowed):
        qvec = it.embed([query])
        if allowed is None:
            vector = faiss.search_vec(qvec, pool, prefix=db.EMBED_PREFIX_EPISODE)
        else:
            vector = faiss.search_vec(qvec, pool, allowed_ids=allowed)
    rrf, raw_vec, raw_bm = {}, {}, {}
    for r, (vid, sim) in enumerate(vector):
        eid = vid - db.EMBED_PREFIX_EPISODE
        raw_vec[eid] = sim
        rrf[eid] = rrf.get(eid, 0.0) + 1 / (60 + r + 1)
    for r, (eid, score) in enumerate(keyword):
        raw_bm[eid] = score
        rrf[eid] = rrf.get(eid, 0.0) + 1 / (60 + r + 1)
    if not rrf:
        return []
    ids = sorted(rrf, key=rrf.__getitem__, reverse=True)[:k]
    with db.READ_LOCK:
        rows = db.get_episodes(conn, ids)
    out = []
    for row in rows:
        eid = int(row["id"])
        out.append(Candidate(source="episode", id=eid, text=row["content"], rrf=rrf[eid], vec=raw_vec.get(eid, 0.0),
                             bm25=raw_bm.get(eid, 0.0), session_id=row["session_id"],
                             subject=row["title"] or row["subject"], speaker=row["speaker"],
                             valid_at=row["session_date"]))
    return out


def py_text(c, full_text):
    body = c.text or ""
    return body if full_text else body[:400]


def py_block(label, items, full_text):
    lines = [f"[block: {label}]"]
    for gi, c in items:
        lines.append(f"  {gi}: {c.subject or c.speaker or ''} - {py_text(c, full_text)}")
    return "\n".join(lines)


_GREEDY = re.compile(r"\{.*\}", re.S)


def py_balanced(text):
    out, depth, start = [], 0, None
    for i, ch in enumerate(text):
        if ch == "{":
            if depth == 0:
                start = i
            depth += 1
        elif ch == "}" and depth > 0:
            depth -= 1
            if depth == 0 and start is not None:
                out.append(text[start:i + 1])
    return out


def py_parse(text):
    t = text or ""
    match = _GREEDY.search(t)
    for candidate in ([match.group(0)] if match else []) + py_balanced(t):
        try:
            value = json.loads(candidate)
        except json.JSONDecodeError:
            continue
        if isinstance(value, dict):
            return value
    raise ValueError("no JSON object in decider reply")


def py_coerce(raw, n):
    if not isinstance(raw, list):
        return []
    out, seen = [], set()
    for entry in raw:
        if isinstance(entry, bool):
            continue
        if isinstance(entry, int):
            i = entry
        elif isinstance(entry, str) and entry.strip().lstrip("-").isdigit():
            i = int(entry.strip())
        else:
            continue
        if 0 <= i < n and i not in seen:
            seen.add(i)
            out.append(i)
    return out


def py_decide(question, core, blocks, *, model, max_sub, full_text, n_evidence, retries=2, backoff_s=1.0):
    core_text = "\n".join(f'  - [from "{q}"] {c.subject or c.speaker or ""} - {py_text(c, full_text)}'
                          for q, c in core) or "  (none)"
    evidence = "\n".join(py_block(label, items, full_text) for label, items in blocks)
    prompt = it.render_prompt(it.load_prompt("decider"), question=question, core_so_far=core_text,
                              evidence=evidence, max_sub=max_sub)
    for attempt in range(max(retries + 1, 1)):
        try:
            decision = py_parse(it.chat_text(model, "", prompt, max_tokens=1024) or "")
            indices = py_coerce(decision.get("core"), n_evidence)
            nxt = decision.get("next_queries")
            queries = [q for q in (str(x).strip() for x in nxt) if q] if isinstance(nxt, list) else []
            return indices, queries[:max_sub], False
        except Exception:
            if attempt < retries:
                time.sleep(backoff_s * 2 ** attempt)
    return [], [], True


def py_retrieve(conn, faiss, query, query_date, *, config, recall, decide=py_decide):
    model = config.decider_model or config.rerank_model or "gpt-4o-mini"
    cache, core, core_keys, subq_scores, cand_by_key = {}, [], set(), {}, {}
    guarantee, guaranteed_for, steps = [], set(), []
    rounds = fallbacks = barren = 0
    sub_queries = [query]

    def collect(q, k):
        if q not in cache:
            cache[q] = recall(conn, faiss, q, k, owner=config.owner, pool=config.recall_pool)
        return cache[q]

    def max_score(key):
        scores = subq_scores.get(key)
        return max(scores.values()) if scores else 0.0

    for round_idx in range(max(config.max_rounds, 1)):
        k = config.seed_topk if round_idx == 0 else config.subq_topk
        blocks, flat = [], []
        for sq in sub_queries:
            items = []
            for rank, c in enumerate(collect(sq, k)):
                key = (c.source, c.id)
                cand_by_key.setdefault(key, c)
                scores = subq_scores.setdefault(key, {})
                scores[sq] = max(scores.get(sq, 0.0), c.rrf)
                if (rank == 0 and sq not in guaranteed_for
                        and len(guarantee) < config.max_subqueries * config.per_subquery_guarantee
                        and key not in core_keys):
                    guarantee.append((sq, c))
                    guaranteed_for.add(sq)
                if key in core_keys:
                    continue
                items.append((len(flat), c))
                flat.append((sq, c))
            blocks.append(("original question" if round_idx == 0 else sq, items))
        if not flat:
            break
        rounds += 1
        indices, nxt, failed = decide(query, core, blocks, model=model, max_sub=config.max_subqueries,
                                      full_text=config.decider_full_text, n_evidence=len(flat),
                                      retries=config.decider_retries, backoff_s=config.decider_retry_backoff_s)
        if failed:
            fallbacks += 1
            for sq, c in flat[:config.decider_fallback_core]:
                if (c.source, c.id) not in core_keys:
                    core.append((sq, c))
                    core_keys.add((c.source, c.id))
            break
        added = 0
        for i in indices:
            if 0 <= i < len(flat):
                sq, c = flat[i]
                if (c.source, c.id) in core_keys:
                    continue
                core.append((sq, c))
                core_keys.add((c.source, c.id))
                added += 1
        steps.append({"name": f"decider_round_{round_idx}",
                      "detail": {"sub_queries": list(sub_queries), "shown": len(flat), "core_added": added,
                                 "next_queries": nxt}})
        if not nxt:
            break
        barren = barren + 1 if added == 0 else 0
        if barren > config.no_new_core_patience:
            break
        sub_queries = nxt

    top_k, chosen, placed = config.final_top_obs, [], set()
    for sq, c in sorted(core, key=lambda p: max_score((p[1].source, p[1].id)), reverse=True):
        key = (c.source, c.id)
        if key in placed or (not config.core_overflow and len(chosen) >= top_k):
            continue
        chosen.append(c)
        placed.add(key)
    for sq, c in guarantee:
        if len(chosen) >= top_k:
            break
        if (c.source, c.id) not in placed:
            chosen.append(c)
            placed.add((c.source, c.id))
    rest = sorted((c for key, c in cand_by_key.items() if key not in placed), key=lambda c: max_score((c.source, c.id)),
                  reverse=True)
    for c in rest:
        if len(chosen) >= top_k:
            break
        chosen.append(c)
        placed.add((c.source, c.id))
    weight = {}
    for c in chosen:
        if c.session_id:
            weight[c.session_id] = weight.get(c.session_id, 0) + 1
    ranked = sorted(weight, key=weight.__getitem__, reverse=True)
    sessions = [Candidate(source="session", id=0, text="", rrf=0.0, vec=0.0, bm25=0.0, session_id=s)
                for s in ranked[:config.final_top_sessions]]
    debug = None
    if config.debug:
        debug = RetrievalDebug(queries=[query], candidate_counts={"episodes": len(chosen)}, workflow_steps=steps)
        debug.decider_rounds, debug.decider_fallbacks = rounds, fallbacks
    return RetrievalResult(sessions_top=sessions, observations_top=chosen,
                           chosen_session_id=ranked[0] if ranked else None, debug=debug)


# ---- the memory ---------------------------------------------------------------------------------


def vocabulary(n):
    words, i = [], 0
    while len(words) < n:
        a, b, c = i % 30, (i // 30) % 30, (i // 900) % 30
        words.append(SYLLABLES[a] + SYLLABLES[b] + ("" if i < 900 else SYLLABLES[c]))
        i += 1
    return words


def build_memory(conn, faiss, n, dim, rng):
    print(f"building {n} episodes with vectors of width {dim} ...")
    vocab = vocabulary(20000)
    weights = 1.0 / np.arange(1, len(vocab) + 1) ** 1.07
    weights /= weights.sum()
    words = rng.choice(len(vocab), size=(n, 44), p=weights)
    vectors = rng.standard_normal((n, dim), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    t0 = time.perf_counter()
    with db.tx(conn):
        for i in range(n):
            row = words[i]
            db.upsert_episode(conn, title=" ".join(vocab[w] for w in row[:4]), content=" ".join(vocab[w] for w in row[4:]),
                              subject=OWNERS[i % len(OWNERS)], session_id=f"s{i // 10}", session_date="2024-05-01",
                              created_at="2024-05-01T00:00:00Z", content_hash=f"h{i}", cell_idx=i % 10)
    ids = np.arange(1, n + 1, dtype=np.int64)
    for start in range(0, n, 100000):
        faiss.add_embedded(EP + ids[start:start + 100000], vectors[start:start + 100000])
    with db.tx(conn):
        conn.execute("UPDATE episodes SET embedding_id = id + ?", (EP,))
    print(f"built {n} episodes with vectors of width {dim} in {time.perf_counter() - t0:.1f} s")
    return vocab


def make_queries(vocab, count, rng):
    content = [" ".join(vocab[w] for w in rng.integers(200, 5000, 4)) for _ in range(count)]
    questions = [" ".join([vocab[w] for w in rng.integers(0, FUNCTION_WORDS, 3)] +
                          [vocab[w] for w in rng.integers(200, 5000, 3)]) for _ in range(count)]
    return {"content words": content, "with function words": questions}


# ---- timing -------------------------------------------------------------------------------------


def pct(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def store_calls(conn, faiss, query, k, *, owner, pool):
    """The store calls of one recall alone, back to back: the floor under both implementations."""
    keyword = db.fts_search_episodes(conn, query, pool, owner)
    allowed = db.episode_embedding_ids(conn, owner) if owner else None
    if allowed is None:
        vector = faiss.search_vec(it.embed([query]), pool, prefix=db.EMBED_PREFIX_EPISODE)
    else:
        vector = faiss.search_vec(it.embed([query]), pool, allowed_ids=allowed)
    db.get_episodes(conn, [i for i, _ in keyword[:k // 2]] + [v - db.EMBED_PREFIX_EPISODE for v, _ in vector[:k // 2]])


def time_recall(conn, faiss, queries, owner, repeats=3):
    ours, theirs, floor = [], [], []
    for _ in range(repeats):
        for q in queries:
            for fn, out in ((it._recall_episodes, ours), (py_recall, theirs), (store_calls, floor)):
                t0 = time.perf_counter()
                fn(conn, faiss, q, 10, owner=owner, pool=50)
                out.append((time.perf_counter() - t0) * 1e3)
    return ours, theirs, floor


def report_recall(conn, faiss, query_sets, title):
    print(f"\n_recall_episodes, {title}: ms per call, k=10, pool=50 (embed excluded)")
    print(f"  {'queries':22} {'owner':8} {'ours p50':>9} {'p95':>8}   {'Python p50':>10} {'p95':>8}"
          f"   {'store calls alone p50':>21} {'p95':>8}")
    for kind, queries in query_sets.items():
        for owner in ("", OWNERS[3]):
            for q in queries[:3]:  # same hits from both, same order
                a = it._recall_episodes(conn, faiss, q, 10, owner=owner, pool=50)
                b = py_recall(conn, faiss, q, 10, owner=owner, pool=50)
                assert [(c.id, c.rrf) for c in a] == [(c.id, c.rrf) for c in b], q
            ours, theirs, floor = time_recall(conn, faiss, queries, owner)
            print(f"  {kind:22} {owner or '-':8} {pct(ours, 50):9.3f} {pct(ours, 95):8.3f}   "
                  f"{pct(theirs, 50):10.3f} {pct(theirs, 95):8.3f}   {pct(floor, 50):21.3f} {pct(floor, 95):8.3f}")


def instant_decider(follow_ups):
    """chat_text that answers at once: accepts lines 0 and 1, proposes the next two queries."""
    state = {"call": 0}

    def chat_text(model, system, user, max_tokens):
        i = state["call"]
        state["call"] += 1
        nxt = follow_ups[(2 * i) % len(follow_ups):(2 * i) % len(follow_ups) + 2]
        return "Decision: " + json.dumps({"core": [0, 1], "next_queries": nxt})

    return chat_text, state


def report_loop(conn, faiss, queries, rounds):
    config = RetrievalConfig(max_rounds=3, seed_topk=10, subq_topk=5, max_subqueries=2, debug=True)
    follow_ups = queries[1:]
    real_recall = it._recall_episodes
    memo = {}

    def memo_recall(conn_, faiss_, q, k, *, owner, pool):
        key = (q, k)
        if key not in memo:
            memo[key] = real_recall(conn_, faiss_, q, k, owner=owner, pool=pool)
        return memo[key]

    template = it.load_prompt("decider")
    saved = {name: getattr(it, name) for name in ("chat_text", "load_prompt", "render_prompt")}

    def run(ours, recall_from_memory, bare=False):
        chat_text, state = instant_decider(follow_ups)
        it.chat_text = chat_text
        if bare:  # the template from memory, rendered as a plain concatenation
            it.load_prompt = lambda name: template
            it.render_prompt = lambda t, **values: values["evidence"]
        else:
            it.load_prompt, it.render_prompt = saved["load_prompt"], saved["render_prompt"]
        recall = memo_recall if recall_from_memory else (real_recall if ours else py_recall)
        it._recall_episodes = recall if ours else real_recall
        t0 = time.perf_counter()
        if ours:
            result = it.retrieve_iterative(conn, faiss, queries[0], None, config=config)
        else:
            result = py_retrieve(conn, faiss, queries[0], None, config=config, recall=recall)
        elapsed = (time.perf_counter() - t0) * 1e3
        it._recall_episodes = real_recall
        assert result.debug.decider_rounds == 3 == state["call"], result.debug
        return elapsed, result

    # Each case: recall served from memory, template in memory, rounds per figure, a note.
    cases = [("whole call on the store:", False, False, 1, ""),
             ("loop's own cost per round:", True, False, 3, "   (recall served from memory)"),
             ("the same, template in memory:", True, True, 3, "   (no template file read, no str.format)")]
    print(f"\nretrieve_iterative, 3 rounds, decider answering at once (median of {rounds} alternating runs)")
    try:
        for _, from_memory, bare, _, _ in cases:
            a, b = run(True, from_memory, bare)[1], run(False, from_memory, bare)[1]
            assert [c.id for c in a.observations_top] == [c.id for c in b.observations_top]
            assert a.debug.workflow_steps == b.debug.workflow_steps
        for label, from_memory, bare, per, note in cases:
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(run(True, from_memory, bare)[0])
                theirs.append(run(False, from_memory, bare)[0])
            ours, theirs = statistics.median(ours), statistics.median(theirs)
            print(f"  {label:32}ours {ours / per:8.3f} ms   Python loop {theirs / per:8.3f} ms   "
                  f"{theirs / ours:5.2f}x{note}")
    finally:
        for name, value in saved.items():
            setattr(it, name, value)
        it._recall_episodes = real_recall


def main(args):
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        conn = db.connect(os.path.join(tmp, "mem.db"))
        faiss = VectorStore()
        vocab = build_memory(conn, faiss, args.episodes, args.dim, rng)
        query_sets = make_queries(vocab, args.queries, rng)
        vectors = {}
        for queries in query_sets.values():
            for q in queries:
                v = rng.standard_normal((1, args.dim), dtype=np.float32)
                vectors[q] = v / np.linalg.norm(v)
        it.embed = lambda texts: vectors[texts[0]]

        report_recall(conn, faiss, query_sets, f"{args.episodes} episodes")
        report_loop(conn, faiss, query_sets["content words"], args.rounds)

        if args.others:
            print(f"\nadding {args.others} vectors of another kind ...")
            ids = np.arange(args.others, dtype=np.int64) + db.EMBED_PREFIX_ATOMIC_FACT
            for start in range(0, args.others, 100000):
                chunk = rng.standard_normal((min(100000, args.others - start), args.dim), dtype=np.float32)
                faiss.add_embedded(ids[start:start + len(chunk)], chunk)
            report_recall(conn, faiss, query_sets,
                          f"{args.episodes} episodes and {args.others} vectors of another kind")
        conn.close()


if __name__ == "__main__":
    main(ARGS)
