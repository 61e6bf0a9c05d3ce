"""The coroutine bridge: C++ coroutines awaited from Python, Python awaitables awaited from C++."""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import logging
import threading
import types
import weakref

import pytest

import _coro_probe as probe


async def value(x, delay=0.0):
    await asyncio.sleep(delay)
    return x


async def failing(exc):
    await asyncio.sleep(0)
    raise exc


class CustomError(Exception):
    pass


class Ready:
    """An awaitable that returns at once, without suspending."""

    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result
        yield  # makes __await__ a generator


def test_is_a_coroutine_to_asyncio():
    coro = probe.await_value(value(1))
    assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
    assert coro.__qualname__ == "await_value" and "await_value" in repr(coro)
    assert asyncio.run(coro) == 1


@pytest.mark.parametrize("make_awaitable, expected", [
    (lambda: value("plain"), "plain"),
    (lambda: value((1, 2)), (1, 2)),  # a tuple result is not unpacked into StopIteration's arguments
    (lambda: value(None), None),
    (lambda: asyncio.to_thread(threading.get_ident), "thread"),
    (lambda: asyncio.sleep(0.01, result="slept"), "slept"),
    (lambda: probe.await_value(value("inner C++")), "inner C++"),
    (lambda: asyncio.ensure_future(value("future")), "future"),
], ids=["coroutine", "tuple", "none", "to_thread", "sleep", "cpp-coroutine", "future"])
def test_awaits_python_awaitables(make_awaitable, expected):
    async def main():
        return await probe.await_value(make_awaitable())

    result = asyncio.run(main())
    if expected == "thread":
        assert result != threading.get_ident()
    else:
        assert result == expected


@types.coroutine
def generator_coroutine(x):
    yield
    return x


def test_awaits_generator_based_coroutines():
    assert asyncio.run(probe.await_value(generator_coroutine("gen"))) == "gen"

    def plain_generator():
        yield

    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(probe.await_value(plain_generator()))


def test_sequential_awaits_and_deep_nesting():
    assert asyncio.run(probe.await_sum(value(40), asyncio.to_thread(lambda: 2))) == 42
    assert asyncio.run(probe.nested(200, value("deep", 0.001))) == "deep"


def test_not_awaitable_raises_type_error_inside():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(probe.await_value(42))


@pytest.mark.parametrize("coro, error, text", [
    (lambda: probe.raise_python(CustomError, "custom"), CustomError, "custom"),
    (lambda: probe.raise_python(KeyError, "key"), KeyError, "key"),
    (lambda: probe.raise_cpp("from C++"), ValueError, "from C++"),
    (lambda: probe.await_value(failing(CustomError("awaited"))), CustomError, "awaited"),
])
def test_errors_reach_python_with_their_class(coro, error, text):
    with pytest.raises(error, match=text) as caught:
        asyncio.run(coro())
    assert type(caught.value) is error


@pytest.mark.parametrize("awaitable, expected", [
    (lambda: failing(CustomError("boom")), ("CustomError", "boom")),
    (lambda: failing(KeyboardInterrupt()), ("KeyboardInterrupt", "")),
    (lambda: value(7), ("no error", 7)),
])
def test_python_errors_reach_cpp_catch_blocks(awaitable, expected):
    assert asyncio.run(probe.catch_error(awaitable())) == expected


def test_cancellation_unwinds_the_cpp_side():
    log = []

    async def main():
        task = asyncio.create_task(probe.watch(asyncio.sleep(30), log))
        await asyncio.sleep(0.01)
        assert log == []
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled() and log == ["CancelledError", "unwound"]


def test_cancellation_reaches_a_worker_thread_await():
    log = []
    release = threading.Event()

    async def main():
        task = asyncio.create_task(probe.watch(asyncio.to_thread(release.wait, 5), log))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()  # the worker thread itself cannot be cancelled; let it end

    asyncio.run(main())
    assert log == ["CancelledError", "unwound"]


def test_timeout_cancels_inside():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.watch(asyncio.sleep(30), log), 0.02)

    asyncio.run(main())
    assert log == ["CancelledError", "unwound"]


def test_many_concurrent_awaits_under_gather():
    async def main():
        coros = [probe.await_sum(value(i, 0.001 * (i % 7)), asyncio.to_thread(lambda i=i: i * 1000))
                 for i in range(500)]
        return await asyncio.gather(*coros)

    assert asyncio.run(main()) == [i + i * 1000 for i in range(500)]


def test_gather_reports_the_failing_member():
    async def main():
        return await asyncio.gather(probe.await_value(value(1)), probe.raise_python(CustomError, "one"),
                                    return_exceptions=True)

    ok, err = asyncio.run(main())
    assert ok == 1 and isinstance(err, CustomError)


def test_manual_protocol():
    log = []
    coro = probe.watch(Ready("x"), log)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "x" and log == ["returned", "unwound"]
    with pytest.raises(RuntimeError, match="already awaited"):
        coro.send(None)
    assert coro.close() is None


class Suspend:
    """An awaitable that yields `marker` once, then returns what is sent in."""

    def __init__(self, marker):
        self.marker = marker

    def __await__(self):
        return (yield self.marker)


def test_send_and_throw_reach_the_awaited_object():
    log = []
    coro = probe.watch(Suspend("m1"), log)
    assert coro.send(None) == "m1" and coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.send("sent")
    assert stop.value.value == "sent"

    coro = probe.watch(Suspend("m2"), log)
    coro.send(None)
    with pytest.raises(CustomError):
        coro.throw(CustomError("thrown"))
    assert log[-2:] == ["CustomError", "unwound"]


@pytest.mark.parametrize("throw_args", [(CustomError,), (CustomError("inst"),), (CustomError, "val", None)])
def test_throw_forms(throw_args):
    coro = probe.await_value(Suspend(1))
    coro.send(None)
    with pytest.raises(CustomError):
        coro.throw(*throw_args)


def test_throw_into_unstarted_coroutine_closes_it():
    coro = probe.await_value(Ready(1))
    with pytest.raises(CustomError):
        coro.throw(CustomError())
    with pytest.raises(RuntimeError):
        coro.send(None)


class NoThrow:
    """An awaitable whose iterator has no throw(): what is thrown in is raised at the co_await."""

    def __await__(self):
        return iter(["step"])


@pytest.mark.parametrize("awaitable, started", [(Ready(1), False), (NoThrow(), True)],
                         ids=["unstarted", "awaiting-without-throw"])
def test_thrown_error_is_raised_itself_as_a_raise_statement_would(raised_by, awaitable, started):
    coro = probe.await_value(awaitable)
    if started:
        assert coro.send(None) == "step"
    thrown = CustomError("thrown")
    error, handled = raised_by(lambda: coro.throw(thrown))
    assert error is thrown and error.__cause__ is None and error.__context__ is handled


def test_close_unwinds_with_generator_exit():
    log = []
    coro = probe.watch(Suspend(1), log)
    coro.send(None)
    assert coro.close() is None
    assert log == ["GeneratorExit", "unwound"]


def test_close_of_coroutine_that_keeps_awaiting():
    coro = probe.ignore_exit(Suspend(1), Suspend(2))
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_dropping_a_suspended_coroutine_unwinds_it():
    log = []
    coro = probe.watch(Suspend(1), log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["GeneratorExit", "unwound"]


def test_reentrant_send_is_refused():
    holder = {}

    class Reenter:
        def __await__(self):
            holder["coro"].send(None)
            yield

    holder["coro"] = probe.await_value(Reenter())
    with pytest.raises(ValueError, match="already executing"):
        holder["coro"].send(None)



# ---- the task set --------------------------------------------------------------------------

async def at_once(x):
    return x


def resolved_soon(x):
    future = asyncio.get_running_loop().create_future()
    future.get_loop().call_soon(future.set_result, x)
    return future


def test_task_set_takes_tasks_in_the_order_they_finish():
    makers = [lambda: value("slow", 0.03), lambda: at_once("at once"), lambda: value("fast", 0.01),
              lambda: Ready("ready"), lambda: resolved_soon("future"), lambda: at_once("at once too")]
    # Coroutines that never wait end as they start, so they come first, in the order they started.
    assert asyncio.run(probe.take_all(makers, [])) == [
        (1, "at once"), (5, "at once too"), (3, "ready"), (4, "future"), (2, "fast"), (0, "slow")]


def test_task_set_never_takes_a_cancelled_task():
    log = []
    makers = [lambda: at_once("ended at once"), lambda: probe.watch(asyncio.sleep(10), log),
              lambda: value("kept", 0.01)]
    assert asyncio.run(probe.take_all(makers, [0, 1])) == [(2, "kept")]
    assert log == ["CancelledError", "unwound"]


@pytest.mark.parametrize("ending", [CustomError, asyncio.CancelledError])
def test_task_set_cancels_what_still_runs_when_its_coroutine_ends(caplog, ending):
    log, made = [], []  # made: weak references to every task

    async def tracked(awaitable):
        made.append(weakref.ref(asyncio.current_task()))
        return await awaitable

    async def fails_on_cancellation():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            raise RuntimeError("while cancelled") from None

    makers = [lambda: tracked(probe.watch(asyncio.sleep(10), log)),
              lambda: tracked(failing(CustomError("first")) if ending is CustomError else asyncio.sleep(10)),
              lambda: tracked(fails_on_cancellation())]

    async def main():
        call = asyncio.ensure_future(probe.take_all(makers, []))
        made.append(weakref.ref(call))
        await asyncio.sleep(0.01)
        if ending is asyncio.CancelledError:
            call.cancel()
        with pytest.raises(ending):
            await call
        await asyncio.sleep(0)
        assert log == ["CancelledError", "unwound"]  # before asyncio.run cancels what is left

    with caplog.at_level(logging.WARNING, logger="asyncio"):
        asyncio.run(main())
        gc.collect()  # a task whose error was never retrieved says so when it goes
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    assert len(made) == 4 and [ref for ref in made if ref() is not None] == []

# ---- sync-over-async ----------------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: value("py"), "py"),
    (lambda: probe.await_value(asyncio.to_thread(lambda: "cpp")), "cpp"),
    (lambda: Suspend(None), None),
])
def test_run_sync_returns_the_result(make, expected):
    assert probe.run_sync(make()) == expected


def test_run_sync_raises_the_error():
    with pytest.raises(CustomError, match="sync"):
        probe.run_sync(failing(CustomError("sync")))


def test_run_sync_refuses_inside_a_running_loop():
    async def main():
        inner = value(1)
        with pytest.raises(RuntimeError, match="event loop is running"):
            probe.run_sync(inner)
        assert inner.cr_frame is None  # closed, so no "never awaited" warning

    asyncio.run(main())


def test_run_sync_from_worker_threads():
    results = []

    def worker(i):
        results.append(probe.run_sync(probe.await_sum(value(i, 0.01), asyncio.to_thread(lambda: 1))))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [i + 1 for i in range(8)]
