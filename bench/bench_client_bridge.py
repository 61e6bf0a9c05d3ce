"""One ProviderLLMClient.chat round trip through the C++ coroutine bridge, against a plain Python
`async def` that does the same work (fold the messages, asyncio.to_thread(chat_text, ...), build the
ChatResponse), with a chat_text that returns at once. Both run in the same process and event loop,
interleaved round by round; the figures are medians over the rounds, and so is the ratio of each
round's pair. A third row replaces the worker thread by an awaitable that returns at once, to show
the cost of the two coroutine paths alone.

    PYTHONPATH=python .venv/bin/python bench/bench_client_bridge.py [--calls 2000] [--rounds 7]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import time

# numpy's BLAS worker threads spin in the background and add noise to both sides alike.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from korvel_algo.llm.types import ChatResponse, VantelChatMessage
from korvel_core.llm import korvel_client as kc


def instant_chat_text(model, system, user, max_tokens):
    return "ok"


async def python_chat(messages, *, model=None, temperature=None, max_tokens=None, response_format=None, **extra):
    """The text client's path written as a plain coroutine, for comparison."""
    system = "\n".join(m.content for m in messages if getattr(m, "role", "") == "system")
    user = "\n".join(m.content for m in messages if getattr(m, "role", "") != "system")
    model = model or "gpt-4o-mini"
    limit = 2048 if max_tokens is None else max_tokens
    reply = await asyncio.to_thread(instant_chat_text, model, system, user, limit)
    resp = ChatResponse(content=reply or "", model=model)
    return resp if not isinstance(response_format, type) else resp


async def sequential(chat, messages, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await chat(messages)
    return (time.perf_counter() - start) / calls


async def concurrent(chat, messages, calls, width):
    start = time.perf_counter()
    for _ in range(calls // width):
        await asyncio.gather(*(chat(messages) for _ in range(width)))
    return (time.perf_counter() - start) / (calls // width * width)


class Immediate:
    """Awaitable that runs the call in place and returns without suspending."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __await__(self):
        return self.fn(*self.args)
        yield  # makes __await__ a generator


async def main(calls: int, rounds: int, width: int) -> None:
    kc.chat_text = instant_chat_text
    client = kc.ProviderLLMClient()
    messages = [VantelChatMessage(role="system", content="You write episodes."),
                VantelChatMessage(role="user", content="Alice: we booked the train."),
                VantelChatMessage(role="assistant", content="Noted."),
                VantelChatMessage(role="user", content="Bob: I bring the tickets.")]
    assert (await client.chat(messages)) == (await python_chat(messages))
    for label, run in (("sequential", lambda chat: sequential(chat, messages, calls)),
                       (f"gather x{width}", lambda chat: concurrent(chat, messages, calls, width)),
                       ("no thread", lambda chat: sequential(chat, messages, calls * 5))):
        if label == "no thread":
            asyncio.to_thread = Immediate
        await run(client.chat)  # warm-up: thread pool, caches
        await run(python_chat)
        bridge, plain = [], []
        for _ in range(rounds):
            bridge.append(await run(client.chat))
            plain.append(await run(python_chat))
        b, p = statistics.median(bridge), statistics.median(plain)
        # The two runs of a round ran side by side, so their ratio shrugs off a busy machine best.
        paired = statistics.median(x / y for x, y in zip(bridge, plain))
        print(f"{label:>12}: C++ bridge {b * 1e6:7.1f} us/call   plain async def {p * 1e6:7.1f} us/call   "
              f"ratio {b / p:5.2f}   median of the rounds' ratios {paired:5.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--width", type=int, default=32)
    args = parser.parse_args()
    asyncio.run(main(args.calls, args.rounds, args.width))
