"""korvel_core.store.vector_store as the host calls it."""

import array
import concurrent.futures
import errno
import json
import logging
import os
import pathlib
import random
import re
import subprocess
import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import korvel_core.store as store_pkg
import korvel_core.store.vector_store as vs
from korvel_core.store.vector_store import VectorStore
from number_texts import host_int, spaced, text_id

EP = 5000000000  # episode prefix
FACT = 6000000000  # atomic-fact prefix


@pytest.fixture
def dim4(monkeypatch):
    """New stores are 4 wide, as if EMBED_DIM had been 4 at load."""
    monkeypatch.setattr(vs, "EMBED_DIM", 4)


@pytest.fixture
def store(dim4):
    """Four vectors: two episodes, a fact and a vector outside every kind."""
    s = VectorStore()
    s.add_embedded([EP + 1, EP + 2, FACT + 1, 7],
                   np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [1, 1, 1, 1]], dtype=np.float32))
    return s


def ids_of(hits):
    return [i for i, _ in hits]


# ---- module constants, fixed at load from the environment -----------------------------------------

def load_in_subprocess(env_updates, code=("import korvel_core.store.vector_store as v; "
                                          "print(repr((v.EMBED_DIM, v._MODEL, v.VectorStore().index.d)))")):
    env = {k: v for k, v in os.environ.items() if k not in ("KORVEL_EMBED_MODEL", "KORVEL_EMBED_DIM")}
    env.update(env_updates)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("env, dim, model", [
    ({}, 1536, "text-embedding-3-small"),
    ({"KORVEL_EMBED_MODEL": "text-embedding-3-large"}, 3072, "text-embedding-3-large"),
    ({"KORVEL_EMBED_MODEL": "some-other-model"}, 1536, "some-other-model"),
    ({"KORVEL_EMBED_MODEL": ""}, 1536, ""),
    ({"KORVEL_EMBED_MODEL": "text-embedding-3-large", "KORVEL_EMBED_DIM": "768"}, 768, "text-embedding-3-large"),
    ({"KORVEL_EMBED_MODEL": "text-embedding-3-large", "KORVEL_EMBED_DIM": ""}, 3072, "text-embedding-3-large"),
    ({"KORVEL_EMBED_DIM": " 1024 "}, 1024, "text-embedding-3-small"),
    ({"KORVEL_EMBED_DIM": "+1_024"}, 1024, "text-embedding-3-small"),
    ({"KORVEL_EMBED_DIM": "0" * 4297 + "768"}, 768, "text-embedding-3-small"),  # as many digits as int() reads
])
def test_width_at_load(env, dim, model):
    result = load_in_subprocess(env)
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == (dim, model, dim)


@pytest.mark.parametrize("value", ["12a", "3.5", "  ", "0", "-8", "99999999999999999999"])
def test_a_width_that_is_not_a_positive_integer_keeps_the_module_from_loading(value):
    result = load_in_subprocess({"KORVEL_EMBED_DIM": value})
    assert result.returncode != 0
    assert "ValueError" in result.stderr and "KORVEL_EMBED_DIM" in result.stderr


def test_a_width_takes_the_white_space_int_takes():
    # One interpreter per text, as the width is read when the module loads; several at a time.
    code = ("try:\n    import korvel_core.store.vector_store as v\n"
            "except ValueError as e:\n    print('ValueError', e)\nelse:\n    print(v.EMBED_DIM)")
    texts = spaced("8")
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        loads = pool.map(lambda text: load_in_subprocess({"KORVEL_EMBED_DIM": text}, code), texts)
        for text, load in zip(texts, loads):
            assert load.returncode == 0, load.stderr
            expected = host_int(text)
            assert load.stdout.strip() == (
                f"ValueError KORVEL_EMBED_DIM: invalid literal for int() with base 10: {text!r}"
                if expected is None else str(expected)), text_id(text)


def test_a_width_of_more_digits_than_the_host_reads_is_ints_value_error():
    result = load_in_subprocess({"KORVEL_EMBED_DIM": "0" * 5000 + "768"})
    assert result.returncode != 0
    assert ("ValueError: KORVEL_EMBED_DIM: Exceeds the limit (4300 digits) for integer string conversion: "
            "value has 5003 digits") in result.stderr


@pytest.mark.parametrize("module", ["korvel_core.store.vector_store", "korvel_core.store"])
@pytest.mark.parametrize("value", ["12a", "0", "-8"])
def test_a_bad_width_fails_the_import_with_the_value_error_itself(module, value):
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_EMBED_DIM"}
    env["KORVEL_EMBED_DIM"] = value
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = (f"try:\n    import {module}\n"
            "except ValueError as e:\n    print(type(e).__name__, e)\n")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ValueError KORVEL_EMBED_DIM")


@pytest.mark.parametrize("dim, error", [(2 ** 63, OverflowError), (4.0, TypeError), (0, ValueError)])
def test_a_width_set_on_the_module_that_no_index_can_take_is_refused(monkeypatch, dim, error):
    monkeypatch.setattr(vs, "EMBED_DIM", dim)
    with pytest.raises(error):
        VectorStore()


def test_module_constants():
    assert vs._EMBED_DIMS == {"text-embedding-3-small": 1536, "text-embedding-3-large": 3072,
                              "text-embedding-ada-002": 1536}
    assert store_pkg.VectorStore is VectorStore
    from korvel_core import llm
    assert vs.embed is llm.embed


# ---- construction and attributes ----------------------------------------------------------------

def test_new_store_is_empty_and_without_a_path_saves_nothing(dim4, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = VectorStore()
    assert s.index_path is None and s.index.ntotal == 0 and s.index.d == 4
    s.add_embedded([1], [[1, 2, 3, 4]])
    s.save()
    s.index_path = ""
    s.save()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make_path", [str, pathlib.Path], ids=["str", "Path"])
def test_index_path_is_kept_as_given_and_read_at_each_save(dim4, tmp_path, monkeypatch, make_path):
    monkeypatch.chdir(tmp_path)
    path = make_path(os.path.join("sub", "index.faiss"))
    s = VectorStore(path)
    assert s.index_path is path
    s.add_embedded([1], [[1, 2, 3, 4]])
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")  # a relative path follows the working directory
    s.save()
    assert (tmp_path / "elsewhere" / "sub" / "index.faiss").is_file()
    s.index_path = tmp_path / "moved.faiss"
    s.save()
    assert VectorStore(tmp_path / "moved.faiss").index.ntotal == 1


def test_index_path_must_be_a_path(dim4):
    with pytest.raises(TypeError):
        VectorStore(42)
    s = VectorStore()
    with pytest.raises(TypeError):
        s.index_path = 3.5
    assert s.index_path is None


@pytest.mark.parametrize("make_path", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_an_index_path_holding_a_nul_is_refused_not_cut(dim4, tmp_path, make_path):
    cut = tmp_path / "index.faiss"
    path = make_path(str(cut) + "\0other")
    VectorStore(cut).save()  # a file at the path the NUL would cut to
    with pytest.raises(ValueError, match="embedded null byte"):
        VectorStore(path)
    s = VectorStore()
    with pytest.raises(ValueError, match="embedded null byte"):
        s.index_path = path
    assert s.index_path is None


# ---- add_embedded --------------------------------------------------------------------------------

ROWS = [[1, 2, 3, 4], [0, 1, 0, 1]]


@pytest.mark.parametrize("vecs", [
    np.array(ROWS, dtype=np.float32),
    np.array(ROWS, dtype=np.float64),
    np.array(ROWS, dtype=np.float16),
    np.array(ROWS, dtype=np.int64),
    np.array(ROWS, dtype=np.uint8),
    np.asfortranarray(np.array(ROWS, dtype=np.float32)),
    np.array([[1, 9, 2, 9, 3, 9, 4, 9], [0, 9, 1, 9, 0, 9, 1, 9]], dtype=np.float32)[:, ::2],
    memoryview(np.array(ROWS, dtype=np.float64)),
    np.array(ROWS[::-1], dtype=np.float32)[::-1, ::-1][:, ::-1],
    memoryview(np.array(ROWS[::-1], dtype=np.float64))[::-1],
    ROWS,
    tuple(tuple(r) for r in ROWS),
    [np.array(r, dtype=np.int32) for r in ROWS],
], ids=["f32", "f64", "f16", "i64", "u8", "fortran", "strided", "memoryview", "reversed", "reversed_memoryview",
        "lists", "tuples", "rows"])
def test_add_embedded_takes_any_numeric_matrix(dim4, vecs):
    s = VectorStore()
    s.add_embedded(iter([EP + 1, EP + 2]), vecs)
    assert s.search_vec([1, 1, 1, 1], 5) == [(EP + 1, 10.0), (EP + 2, 2.0)]


def test_adding_an_id_again_keeps_only_the_newer_vector(store):
    store.add_embedded([EP + 1], [[0, 0, 0, 5]])
    assert store.index.ntotal == 4
    assert store.search_vec([0, 0, 0, 1], 1) == [(EP + 1, 5.0)]


@pytest.mark.parametrize("ids, vecs", [
    ([EP + 1], None),
    ([EP + 1], np.zeros((0, 4))),
    ([EP + 1], []),
    ([EP + 1], np.zeros(0)),
    ([], [[0, 0, 0, 9]]),
    ((i for i in []), [[0, 0, 0, 9]]),
])
def test_add_embedded_without_rows_or_ids_changes_nothing(store, ids, vecs):
    store.add_embedded(ids, vecs)
    assert store.index.ntotal == 4
    assert store.search_vec([1, 0, 0, 0], 1, allowed_ids=[EP + 1]) == [(EP + 1, 1.0)]


@pytest.mark.parametrize("ids, vecs, message", [
    ([EP + 1], [1, 2, 3, 4], r"2-D.*\(4,\)"),
    ([EP + 1], [[1, 2, 3]], "width 3"),
    ([EP + 1, EP + 2], [[1, 2, 3, 4]], "1 rows for 2 ids"),
    ([EP + 1], [[1, 2, 3, 4], [5, 6, 7, 8]], "2 rows for 1 ids"),
    ([EP + 1], np.zeros((1, 1, 4)), r"\(1, 1, 4\)"),
    ([EP + 1], [["a", "b", "c", "d"]], "a"),
    ([EP + 1], [[0, 0, np.nan, 1]], r"row 0 \(id 5000000001\).*not finite"),
    ([EP + 3, EP + 1], [[1, 0, 0, 0], [np.inf, 0, 0, 0]], r"row 1 \(id 5000000001\)"),
    ([EP + 1], np.array([[0, 0, 0, -np.inf]], dtype=np.float32), "row 0"),
])
def test_a_refused_add_raises_and_leaves_the_earlier_vectors(store, ids, vecs, message):
    with pytest.raises(ValueError, match=message):
        store.add_embedded(ids, vecs)
    assert store.index.ntotal == 4
    assert store.search_vec([1, 0, 0, 0], 1, allowed_ids=[EP + 1]) == [(EP + 1, 1.0)]


@pytest.mark.parametrize("bad_id, error", [
    ("abc", ValueError),
    (None, TypeError),
    (2 ** 70, OverflowError),
    (np.uint64(2 ** 63), OverflowError),
    (float("nan"), ValueError),
])
def test_an_id_that_is_not_a_64_bit_integer_is_refused_before_anything_changes(store, bad_id, error):
    with pytest.raises(error):
        store.add_embedded([EP + 1, bad_id], [[0, 0, 0, 1], [0, 0, 0, 1]])
    with pytest.raises(error):
        store.remove([EP + 1, bad_id])
    assert store.index.ntotal == 4
    assert store.search_vec([1, 0, 0, 0], 1, allowed_ids=[EP + 1]) == [(EP + 1, 1.0)]


@pytest.mark.parametrize("ids", [
    [2.9, -1.5],
    np.array([2.9, -1.5]),
    ["2", "-1"],
    np.array([2, -1], dtype=np.int16),
    np.array([2, 2 ** 64 - 1], dtype=np.uint64)[:1].tolist() + [-1],
], ids=["floats", "float_array", "texts", "int16_array", "mixed"])
def test_ids_convert_as_int_does(dim4, ids):
    s = VectorStore()
    s.add_embedded(ids, [[1, 0, 0, 0], [2, 0, 0, 0]])
    assert sorted(ids_of(s.search_vec([1, 0, 0, 0], 5))) == [-1, 2]


def test_unsigned_ids_beyond_the_signed_range_are_refused(dim4):
    s = VectorStore()
    with pytest.raises(OverflowError, match="18446744073709551615"):
        s.add_embedded(np.array([1, 2 ** 64 - 1], dtype=np.uint64), [[1, 0, 0, 0], [1, 0, 0, 0]])
    assert s.index.ntotal == 0


# ---- add ---------------------------------------------------------------------------------------------

def test_add_embeds_through_the_module_attribute_read_at_call_time(dim4, monkeypatch):
    calls = []

    def fake_embed(*args, **kwargs):
        calls.append((args, kwargs))
        return np.eye(2, 4, dtype=np.float32)

    monkeypatch.setattr(vs, "embed", fake_embed)
    s = VectorStore()
    s.add((i for i in [EP + 1, EP + 2]), ["first", "second"])
    assert calls == [((["first", "second"],), {})]
    assert s.search_vec([0, 1, 0, 0], 1) == [(EP + 2, 1.0)]


def test_add_with_no_ids_does_not_embed(store, monkeypatch):
    def refuse(texts):
        raise AssertionError("embed called")

    monkeypatch.setattr(vs, "embed", refuse)
    store.add([], ["text"])
    store.add(iter(()), ["text"])


def test_add_raises_the_embedder_error_before_the_index_changes(store, monkeypatch):
    def fail(texts):
        raise RuntimeError("no embeddings today")

    monkeypatch.setattr(vs, "embed", fail)
    with pytest.raises(RuntimeError, match="no embeddings today"):
        store.add([EP + 1], ["text"])
    assert store.index.ntotal == 4


def test_add_refuses_a_non_finite_embedding_before_the_index_changes(store, monkeypatch):
    monkeypatch.setattr(vs, "embed", lambda texts: np.array([[np.nan, 0, 0, 0]]))
    with pytest.raises(ValueError, match=r"row 0 \(id 5000000001\)"):
        store.add([EP + 1], ["text"])
    assert store.index.ntotal == 4
    assert store.search_vec([1, 0, 0, 0], 1, allowed_ids=[EP + 1]) == [(EP + 1, 1.0)]


@pytest.mark.parametrize("embedded, message", [
    (np.eye(1, 4), "^embed\\(texts\\) has 1 rows for 2 ids$"),
    (np.eye(2, 3), "^embed\\(texts\\) has width 3, the index has width 4$"),
    (np.zeros(4), "^embed\\(texts\\) must be a 2-D matrix"),
])
def test_a_refused_embedding_is_named_as_the_embedders_result(store, monkeypatch, embedded, message):
    # The caller of add() gave texts: the rows are what embed made of them.
    monkeypatch.setattr(vs, "embed", lambda texts: embedded)
    with pytest.raises(ValueError, match=message):
        store.add([EP + 1, EP + 2], ["one", "two"])


def test_a_query_of_another_width_is_named_as_the_caller_passed_it(store):
    with pytest.raises(ValueError, match="^qvec has width 3, the index has width 4$"):
        store.search_vec([1, 0, 0], 1)


def test_add_with_the_packaged_embedder(dim4):
    s = VectorStore()
    s.add([EP + 1, EP + 2], ["the cat sat", "stock prices fell"])
    hits = s.search_vec(vs.embed(["the cat"]), 2)
    assert hits[0][0] == EP + 1


# ---- remove --------------------------------------------------------------------------------------

def test_remove(store):
    store.remove(i for i in [EP + 2, 12345, FACT + 1.9])
    store.remove([])
    store.remove(np.array([], dtype=np.int64))
    assert store.index.ntotal == 2
    assert sorted(ids_of(store.search_vec([1, 1, 1, 1], 10))) == [7, EP + 1]


# ---- search_vec ------------------------------------------------------------------------------------

@pytest.mark.parametrize("qvec, k, kwargs", [
    (None, 5, {}),
    ([1, 2], 5, {}),
    ([1, 2, 3, 4], "not a number", {}),
    ([1, 2, 3, 4], 5, {"prefix": "not a number"}),
    ([1, 2, 3, 4], 5, {"allowed_ids": [object()]}),
    (np.zeros((2, 2, 2)), 5, {}),
])
def test_an_empty_index_answers_nothing_before_looking_at_the_arguments(dim4, qvec, k, kwargs):
    assert VectorStore().search_vec(qvec, k, **kwargs) == []


@pytest.mark.parametrize("qvec", [None, [], np.zeros(0), np.zeros((0, 4)), np.zeros((0, 7))])
def test_no_query_or_no_rows_gives_no_hits(store, qvec):
    assert store.search_vec(qvec, 5) == []


@pytest.mark.parametrize("qvec", [
    [1, 2, 3, 4],
    [[1, 2, 3, 4]],
    [[1, 2, 3, 4], [9, 9, 9, -9]],
    np.array([1, 2, 3, 4], dtype=np.float64),
    np.array([1, 2, 3, 4], dtype=np.int32),
    array.array("d", [1, 2, 3, 4]),
    (1, 2, 3, 4),
    memoryview(np.array([1, 9, 2, 9, 3, 9, 4, 9], dtype=np.float32))[::2],
    memoryview(array.array("f", [4, 3, 2, 1]))[::-1],
    np.broadcast_to(np.array([1, 2, 3, 4], dtype=np.float32), (3, 4)),
], ids=["list", "one_row", "first_row_only", "f64", "i32", "buffer", "tuple", "buffer_step_two", "buffer_reversed",
        "broadcast"])
def test_a_query_is_a_vector_or_the_first_row_of_a_matrix(store, qvec):
    assert store.search_vec(qvec, 10) == [(7, 10.0), (FACT + 1, 3.0), (EP + 2, 2.0), (EP + 1, 1.0)]


class Int:
    """A value that int() reads through __int__ alone."""

    def __int__(self):
        return 2


# k is max(1, int(k)), and never more than the stored vectors: int() truncates a float and reads
# a numeric text.
@pytest.mark.parametrize("k, count", [
    (0, 1), (-3, 1), (1, 1), (10, 4), (10 ** 30, 4), (-10 ** 30, 1),
    (2.9, 2), (-2.5, 1), (0.99, 1), (np.float32(3.7), 3),
    (True, 1), (False, 1), (np.int64(3), 3), (np.uint8(2), 2),
    ("3", 3), (" 2 ", 2), ("1_0", 4), (b"3", 3), (Int(), 2),
], ids=["0", "-3", "1", "10", "huge", "-huge", "2.9", "-2.5", "0.99", "numpy_float", "True", "False", "numpy_int",
        "numpy_uint", "text", "spaced_text", "underscored_text", "bytes", "__int__"])
def test_k_is_what_int_reads(store, k, count):
    hits = store.search_vec([1, 2, 3, 4], k)
    assert len(hits) == count
    assert hits == store.search_vec([1, 2, 3, 4], 10)[:count]


@pytest.mark.parametrize("k", [None, object(), [3], "many", "2.5", "", float("nan"), float("inf")],
                         ids=["None", "object", "list", "word", "float_text", "empty", "nan", "inf"])
def test_a_k_that_int_refuses_raises_ints_own_error(store, k):
    with pytest.raises(Exception) as refused:
        int(k)
    with pytest.raises(type(refused.value)) as caught:
        store.search_vec([1, 2, 3, 4], k)
    assert str(caught.value) == str(refused.value)


def test_hits_are_plain_ints_and_floats_best_first(store):
    hits = store.search_vec(np.array([1, 2, 3, 4], dtype=np.float32), 10)
    assert all(type(i) is int and type(s) is float for i, s in hits)
    scores = [s for _, s in hits]
    assert scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("kwargs, expected", [
    ({"prefix": EP}, [EP + 2, EP + 1]),
    ({"prefix": float(EP) + 0.7}, [EP + 2, EP + 1]),
    ({"prefix": FACT}, [FACT + 1]),
    ({"prefix": 0}, [7]),
    ({"prefix": 7000000000}, []),
    ({"allowed_ids": [EP + 1, FACT + 1]}, [FACT + 1, EP + 1]),
    ({"allowed_ids": (i for i in [EP + 1.5, 7.2])}, [7, EP + 1]),
    ({"allowed_ids": np.array([EP + 2, 99], dtype=np.int64)}, [EP + 2]),
    ({"allowed_ids": [7, 7, 7]}, [7]),
    ({"allowed_ids": [12345]}, []),
    ({"allowed_ids": []}, []),
    ({"allowed_ids": [], "prefix": EP}, []),
    ({"allowed_ids": [FACT + 1], "prefix": EP}, [FACT + 1]),
])
def test_prefix_and_allowed_ids(store, kwargs, expected):
    assert ids_of(store.search_vec([1, 2, 3, 4], 10, **kwargs)) == expected


def test_a_selector_that_admits_fewer_than_k_gives_only_those(store):
    hits = store.search_vec([1, 2, 3, 4], 10, prefix=EP)
    assert len(hits) == 2 and all(i != -1 for i, _ in hits)


def test_a_vector_at_the_next_prefix_is_outside_the_range(dim4):
    s = VectorStore()
    s.add_embedded([EP, FACT - 1, FACT], np.ones((3, 4)))
    assert sorted(ids_of(s.search_vec([1, 1, 1, 1], 10, prefix=EP))) == [EP, FACT - 1]


@pytest.mark.parametrize("qvec, k, kwargs, error, message", [
    ([1, 2, 3], 5, {}, ValueError, "width 3"),
    ([[1, 2, 3, 4, 5]], 5, {}, ValueError, "width 5"),
    (np.zeros((1, 1, 4)), 5, {}, ValueError, r"\(1, 1, 4\)"),
    (3.0, 5, {}, ValueError, r"shape \(\)"),
    ([1, 2, 3, 4], 5, {"prefix": "kind"}, ValueError, "kind"),
    ([1, 2, 3, 4], 5, {"prefix": 2 ** 64}, OverflowError, "prefix"),
    ([1, 2, 3, 4], 5, {"allowed_ids": [1, "x"]}, ValueError, "x"),
    ([1, 2, 3, 4], 5, {"allowed_ids": 5}, TypeError, "int"),
])
def test_search_errors(store, qvec, k, kwargs, error, message):
    with pytest.raises(error, match=message):
        store.search_vec(qvec, k, **kwargs)


def test_prefix_and_allowed_ids_are_keyword_only(store):
    with pytest.raises(TypeError):
        store.search_vec([1, 2, 3, 4], 5, EP)


def test_many_vectors_match_a_numpy_reference(dim4, monkeypatch):
    monkeypatch.setattr(vs, "EMBED_DIM", 48)
    rng = np.random.default_rng(5)
    matrix = rng.standard_normal((20000, 48)).astype(np.float32)
    ids = np.arange(20000, dtype=np.int64) * 3 + EP
    s = VectorStore()
    s.add_embedded(ids, matrix)
    q = rng.standard_normal(48).astype(np.float32)
    scores = matrix @ q
    for kwargs, mask in [({}, np.ones(20000, bool)),
                         ({"prefix": EP}, ids < EP + 10 ** 9),
                         ({"allowed_ids": ids[::7]}, np.arange(20000) % 7 == 0)]:
        order = np.argsort(-np.where(mask, scores, -np.inf), kind="stable")[:25]
        hits = s.search_vec(q, 25, **kwargs)
        assert ids_of(hits) == ids[order].tolist()
        np.testing.assert_allclose([h[1] for h in hits], scores[order], rtol=1e-5)


# ---- the index file --------------------------------------------------------------------------------

def test_save_and_load_round_trip(store, tmp_path):
    path = tmp_path / "a" / "b" / "index.faiss"
    store.index_path = str(path)
    store.save()
    assert sorted(os.listdir(path.parent)) == ["index.faiss", "index.faiss.lock"]  # no temporary left
    back = VectorStore(str(path))
    assert back.index.ntotal == 4
    assert back.search_vec([1, 2, 3, 4], 10) == store.search_vec([1, 2, 3, 4], 10)


def test_an_index_keeps_the_width_it_was_saved_with(dim4, tmp_path, monkeypatch):
    path = tmp_path / "index.faiss"
    s = VectorStore(path)
    s.add_embedded([1], [[1, 2, 3, 4]])
    s.save()
    monkeypatch.setattr(vs, "EMBED_DIM", 8)
    back = VectorStore(path)
    assert back.index.d == 4
    with pytest.raises(ValueError, match="width 8"):
        back.add_embedded([2], np.ones((1, 8)))
    assert VectorStore(tmp_path / "new.faiss").index.d == 8


def store_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "korvel_core.store.vector_store"]


def test_a_damaged_file_starts_empty_with_a_warning_and_is_kept_aside_by_the_first_save(dim4, tmp_path, caplog):
    path = tmp_path / "index.faiss"
    path.write_bytes(b"IxM2 but nothing after")
    with caplog.at_level(logging.WARNING, logger="korvel_core.store.vector_store"):
        s = VectorStore(path)
    assert s.index.ntotal == 0
    (warning,) = store_warnings(caplog)
    named = re.fullmatch(rf"vector_index_unreadable path={re.escape(str(path))} kept_at_first_save_as=(.*)", warning)
    assert named and re.fullmatch(re.escape(str(path)) + r"\.unreadable-\d{8}T\d{6}Z", named[1])
    assert sorted(tmp_path.iterdir()) == [path]  # told before anything is moved
    s.add_embedded([1], [[1, 2, 3, 4]])
    s.save()
    s.save()
    assert sorted(tmp_path.iterdir()) == [path, pathlib.Path(str(path) + ".lock"), pathlib.Path(named[1])]
    assert pathlib.Path(named[1]).read_bytes() == b"IxM2 but nothing after"
    assert VectorStore(path).index.ntotal == 1
    assert len(store_warnings(caplog)) == 1


@pytest.mark.parametrize("make", [
    lambda path: None,
    lambda path: VectorStore(path).save(),
    lambda path: path.mkdir(),
], ids=["no_file", "readable_index", "directory"])
def test_only_an_unreadable_file_is_warned_about(dim4, tmp_path, caplog, make):
    path = tmp_path / "index.faiss"
    make(path)
    with caplog.at_level(logging.DEBUG, logger="korvel_core.store.vector_store"):
        VectorStore(path)
        VectorStore()
    assert store_warnings(caplog) == []


def test_the_warning_goes_to_the_logger_the_module_holds(dim4, tmp_path, monkeypatch):
    assert vs.log.name == "korvel_core.store.vector_store"
    heard = []
    monkeypatch.setattr(vs, "log", SimpleNamespace(warning=lambda *args: heard.append(args)))
    (tmp_path / "bad").write_bytes(b"damaged")
    VectorStore(tmp_path / "bad")
    ((message, path, kept_as),) = heard
    assert message == "vector_index_unreadable path=%s kept_at_first_save_as=%s"
    assert path == str(tmp_path / "bad") and kept_as.startswith(path + ".unreadable-")


@pytest.mark.parametrize("offset, count", [(8, 10 ** 9), (8, 2 ** 40 - 1), (8, 3), (8, -1),
                                           (74, 2 ** 39), (-40, 10 ** 9)],
                         ids=["ntotal_1e9", "ntotal_2^40", "ntotal_3", "ntotal_-1", "floats", "ids"])
def test_an_index_file_whose_counts_disagree_with_its_size_starts_empty(store, tmp_path, offset, count):
    path = tmp_path / "index.faiss"
    store.index_path = path
    store.save()
    damaged = bytearray(path.read_bytes())
    offset %= len(damaged)  # from the end: the id count, before 4 ids of 8 bytes
    damaged[offset:offset + 8] = count.to_bytes(8, "little", signed=True)
    path.write_bytes(bytes(damaged))
    s = VectorStore(path)
    assert s.index.ntotal == 0
    s.save()
    kept = [p for p in tmp_path.iterdir() if p.name.startswith("index.faiss.unreadable-")]
    assert len(kept) == 1 and kept[0].read_bytes() == damaged


def test_a_directory_at_the_path_starts_empty_and_save_raises(dim4, tmp_path):
    (tmp_path / "d").mkdir()
    s = VectorStore(tmp_path / "d")
    assert s.index.ntotal == 0
    with pytest.raises(IsADirectoryError) as info:
        s.save()
    assert info.value.filename == str(tmp_path / "d")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d", "d.lock"]


def test_save_raises_when_the_directory_cannot_be_made(dim4, tmp_path):
    (tmp_path / "file").write_text("x")
    s = VectorStore(tmp_path / "file" / "sub" / "index.faiss")
    with pytest.raises(OSError, match="cannot create the directory"):
        s.save()


def test_a_file_replaced_by_an_unreadable_one_since_the_store_read_it_is_kept_aside_with_a_warning(dim4, tmp_path,
                                                                                                    caplog):
    path = tmp_path / "index.faiss"
    s = VectorStore(path)
    s.add_embedded([1], [[1, 2, 3, 4]])
    s.save()
    path.unlink()
    path.write_bytes(b"damaged")
    with caplog.at_level(logging.WARNING, logger="korvel_core.store.vector_store"):
        s.save()
    (warning,) = store_warnings(caplog)
    named = re.fullmatch(rf"vector_index_unreadable path={re.escape(str(path))} kept_as=(.*)", warning)
    assert named and pathlib.Path(named[1]).read_bytes() == b"damaged"
    assert VectorStore(path).index.ntotal == 1


def test_a_file_saved_since_at_another_width_is_left_as_it_is(dim4, tmp_path, monkeypatch):
    path = tmp_path / "index.faiss"
    s = VectorStore(path)
    s.add_embedded([1], [[1, 2, 3, 4]])
    monkeypatch.setattr(vs, "EMBED_DIM", 8)
    wide = VectorStore(path)
    wide.add_embedded([2], np.ones((1, 8)))
    wide.save()
    before = path.read_bytes()
    with pytest.raises(OSError, match="differ in width") as info:
        s.save()
    assert info.value.errno == errno.ENOTSUP and info.value.filename == str(path)
    assert path.read_bytes() == before and s.index.ntotal == 1


# ---- several processes saving one file -------------------------------------------------------------

# A process holding one VectorStore on the file named by its argument. Each line it reads is a
# JSON command; it answers each with the ids its store holds afterwards. A row is [value, 1, 0, 0].
STORE_PROCESS = r"""
import json, sys
import numpy as np
import korvel_core.store.vector_store as vs
vs.EMBED_DIM = 4
store = vs.VectorStore(sys.argv[1])

def rows(ids, value):
    return np.array([[value, 1, 0, 0]] * len(ids), dtype=np.float32)

def rounds(me, count):
    for r in range(count):
        ids = [me * 1000 + r * 10 + j for j in range(5)] + [1]  # id 1: every process stores it
        store.add_embedded(ids, rows(ids, me))
        if r:
            store.remove([me * 1000 + (r - 1) * 10 + 1])
        store.save()

print(json.dumps("ready"), flush=True)
for line in sys.stdin:
    op, *args = json.loads(line)
    if op == "add":
        store.add_embedded(args[0], rows(args[0], args[1]))
    elif op == "remove":
        store.remove(args[0])
    elif op == "save":
        store.save()
    elif op == "rounds":
        rounds(*args)
    print(json.dumps(sorted(i for i, _ in store.search_vec([0, 1, 0, 0], 10 ** 6))), flush=True)
"""


class StoreProcess:
    """One process with its own VectorStore on `path`, driven command by command."""

    def __init__(self, path):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.proc = subprocess.Popen([sys.executable, "-c", STORE_PROCESS, str(path)], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, *command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def answer(self):
        line = self.proc.stdout.readline()
        assert line, f"the store process ended with {self.proc.wait()}"
        return json.loads(line)

    def __call__(self, *command):
        self.send(*command)
        return self.answer()

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def store_processes(tmp_path):
    started = []

    def start(count):
        procs = [StoreProcess(tmp_path / "index.faiss") for _ in range(count)]
        started.extend(procs)
        assert [p.answer() for p in procs] == ["ready"] * count  # all opened the file before any change
        return procs

    yield start
    for p in started:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def saved_ids(path):
    s = VectorStore(path)
    return sorted(ids_of(s.search_vec([0, 1, 0, 0], 10 ** 6)))


def test_processes_saving_one_file_at_once_lose_no_vector_and_bring_none_back(dim4, tmp_path, store_processes):
    count, rounds = 3, 8
    procs = store_processes(count)
    for me, p in enumerate(procs):
        p.send("rounds", me, rounds)
    for p in procs:
        p.answer()
    kept = {me * 1000 + r * 10 + j for me in range(count) for r in range(rounds) for j in range(5)}
    kept -= {me * 1000 + r * 10 + 1 for me in range(count) for r in range(rounds - 1)}
    assert saved_ids(tmp_path / "index.faiss") == sorted(kept | {1})
    # One saved id 1 last; its row is whole, not a mix.
    ((one, value),) = VectorStore(tmp_path / "index.faiss").search_vec([1, 0, 0, 0], 1, allowed_ids=[1])
    assert value in range(count)
    # Each sees every vector once it saves again.
    for p in procs:
        assert p("save") == sorted(kept | {1})
        p.close()


def test_each_process_sees_the_others_vectors_after_its_own_next_save(dim4, tmp_path, store_processes):
    a, b = store_processes(2)
    assert a("add", [1, 2, 3], 0) == [1, 2, 3]
    assert a("save") == [1, 2, 3]
    assert b("add", [11], 0) == [11]
    assert b("save") == [1, 2, 3, 11]
    assert a("remove", [1]) == [2, 3]  # a does not see 11 before it saves
    assert a("save") == [2, 3, 11]
    assert b("add", [12], 0) == [1, 2, 3, 11, 12]
    assert b("save") == [2, 3, 11, 12]  # a's removal of 1 holds
    assert saved_ids(tmp_path / "index.faiss") == [2, 3, 11, 12]
    a.close()
    b.close()


# ---- many threads ----------------------------------------------------------------------------------

def test_searches_run_safely_beside_changes(monkeypatch):
    monkeypatch.setattr(vs, "EMBED_DIM", 16)
    s = VectorStore()
    rng = np.random.default_rng(1)
    s.add_embedded(np.arange(3000) + EP, rng.standard_normal((3000, 16)))
    stop = threading.Event()
    errors = []
    present = [set(), set()]  # what each writer left in the index

    def writer(w):
        r = random.Random(w)
        base = FACT + w * 100000
        try:
            while not stop.is_set():
                ids = [base + r.randrange(500) for _ in range(r.randrange(1, 20))]
                if r.random() < 0.6:
                    ids = list(dict.fromkeys(ids))
                    s.add_embedded(ids, np.random.default_rng(r.randrange(10 ** 6)).standard_normal((len(ids), 16)))
                    present[w].update(ids)
                else:
                    s.remove(ids)
                    present[w].difference_update(ids)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    def searcher(n):
        r = random.Random(100 + n)
        try:
            while not stop.is_set():
                q = np.random.default_rng(r.randrange(10 ** 6)).standard_normal(16)
                kind = r.randrange(3)
                if kind == 0:
                    hits = s.search_vec(q, 20)
                    admitted = lambda i: True  # noqa: E731
                elif kind == 1:
                    hits = s.search_vec(q, 20, prefix=FACT)
                    admitted = lambda i: FACT <= i < FACT + 10 ** 9  # noqa: E731
                else:
                    allowed = {EP + r.randrange(3000) for _ in range(50)}
                    hits = s.search_vec(q, 20, allowed_ids=list(allowed))
                    admitted = allowed.__contains__
                scores = [h[1] for h in hits]
                assert len(hits) <= 20 and scores == sorted(scores, reverse=True)
                assert all(admitted(i) for i, _ in hits)
                assert len({i for i, _ in hits}) == len(hits)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(2)]
    threads += [threading.Thread(target=searcher, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    stop.wait(1.5)
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    assert s.index.ntotal == 3000 + len(present[0]) + len(present[1])
    left = s.search_vec(np.ones(16), 10 ** 6, prefix=FACT)
    assert sorted(ids_of(left)) == sorted(present[0] | present[1])
