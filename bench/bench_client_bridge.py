"""One ProviderLLMClient.chat round trip through the C++ coroutine bridge, against a plain Python
`async def` that does the same work (fold the messages, asyncio.to_thread(chat_text, ...), build the
ChatResponse), with a chat_text that returns at once. Both run in the same process and event loop,
interleaved round by round; the figures are medians over the rounds, and so is the ratio of each
round's pair. A third row replaces the worker thread by an awaitable that returns at once, to show
the cost of the two coroutine paths alone.

A second table times the chat with the module's own _attach_parsed run directly (the attribute
still holds it) against the same function called through the attribute (functools.partial of it,
which the module does not take for its own), with chat_text answering at once and with the
offline model stand-in answering the prompt; its first row runs the chat in place, leaving the
worker thread out, to show the largest share the shortcut could have.

    PYTHONPATH=python .venv/bin/python bench/bench_client_bridge.py [--calls 2000] [--rounds 7]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import os
import statistics
import time

# numpy's BLAS worker threads spin in the background and add noise to both sides alike.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from korvel_algo.llm.types import ChatResponse, VantelChatMessage
from korvel_core import llm as model_layer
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


async def own_function_rows(client, messages, calls: int, rounds: int) -> None:
    """The chat with _attach_parsed run natively, against the same function through the attribute."""
    own = kc._attach_parsed
    through = functools.partial(own)
    print("_attach_parsed run natively vs through the module attribute (sequential chats)")
    to_thread = asyncio.to_thread
    for label, chat_text, in_place, n in (("instant, no thread", instant_chat_text, True, calls * 5),
                                          ("instant chat_text", instant_chat_text, False, calls),
                                          ("offline model stand-in", model_layer.chat_text, False, calls // 4)):
        kc.chat_text = chat_text
        asyncio.to_thread = Immediate if in_place else to_thread
        samples = {"own": [], "through": []}
        try:
            for r in range(-1, rounds):  # round -1 warms up and is not counted
                for name, attach in (("own", own), ("through", through))[::1 if r % 2 == 0 else -1]:
                    kc._attach_parsed = attach
                    elapsed = await sequential(client.chat, messages, n)
                    if r >= 0:
                        samples[name].append(elapsed)
        finally:
            kc._attach_parsed, asyncio.to_thread = own, to_thread
        a, b = (statistics.median(samples[k]) for k in ("own", "through"))
        ratios = [x / y for x, y in zip(samples["own"], samples["through"])]
        low, _, high = statistics.quantiles(ratios, n=4)
        print(f"{label:>24}: shortcut {a * 1e6:7.1f} us/call   through the attribute {b * 1e6:7.1f} us/call   "
              f"ratio {a / b:5.3f}   rounds' ratios: median {statistics.median(ratios):5.3f}, "
              f"middle half {low:5.3f}-{high:5.3f}")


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
        if label == "gather x32":
            await own_function_rows(client, messages, calls, rounds)
            kc.chat_text = instant_chat_text


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--width", type=int, default=32)
    args = parser.parse_args()
    asyncio.run(main(args.calls, args.rounds, args.width))
