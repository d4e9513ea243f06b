"""A real asyncio loop in a subscriber process against publisher processes:
served by the module's own members only (fileno, arm_wakeup, drain_wakeup,
poll_recv, try_recv, try_recv_into, socket_fileno), and by the README's
event-loop example, taken from the README itself as users copy it."""

import os
import select
import signal
import time
from pathlib import Path

import pytest

from support import CHILD_PRELUDE, PUBLISHER_SCRIPT

TOPIC = "t"

# Options: base, name, topic, count, mode ("poll": wake with poll_recv,
# "drain": wake with drain_wakeup then try_recv, "into": drain_wakeup then
# try_recv_into a reused buffer).
ASYNCIO_SUBSCRIBER = CHILD_PRELUDE + r"""
import asyncio
o = json.loads(sys.argv[1])
mode = o["mode"]
sub = _RustBus(o["name"], base_dir=o["base"]).subscribe(o["topic"], timeout_secs=30)
report(ready=sub.cursor)


async def main():
    loop = asyncio.get_running_loop()
    got = []
    counters = {"wakeups": 0, "idle_wakeups": 0, "arms": 0, "ticks": 0}
    all_in = loop.create_future()
    hung_up = loop.create_future()
    buf = bytearray(sub.max_payload_size)

    def next_message():
        if mode == "into":
            n = sub.try_recv_into(buf)
            return None if n is None else bytes(buf[:n])
        return sub.try_recv()

    def read_then_arm():
        # Read until empty, then arm; a True from arming means read again.
        while True:
            m = next_message()
            while m is not None:
                got.append(index_of(m))
                m = next_message()
            if len(got) >= o["count"]:
                if not all_in.done():
                    all_in.set_result(None)
                return
            counters["arms"] += 1
            if not sub.arm_wakeup():
                return

    def on_wakeup():
        counters["wakeups"] += 1
        if mode == "poll":
            m = sub.poll_recv()
            if m is None:
                counters["idle_wakeups"] += 1
            else:
                got.append(index_of(m))
        elif not sub.drain_wakeup():
            counters["idle_wakeups"] += 1
        read_then_arm()

    def on_hang_up():
        loop.remove_reader(sub.socket_fileno())
        if not hung_up.done():
            hung_up.set_result(None)

    async def ticker():
        # Proves the loop keeps running while the subscription waits.
        while True:
            await asyncio.sleep(0.005)
            counters["ticks"] += 1

    tick = asyncio.ensure_future(ticker())
    loop.add_reader(sub.fileno(), on_wakeup)
    loop.add_reader(sub.socket_fileno(), on_hang_up)
    read_then_arm()
    await asyncio.wait_for(all_in, 60)
    report(got=len(got), in_order=got == list(range(o["count"])), **counters)
    await asyncio.wait_for(hung_up, 60)
    loop.remove_reader(sub.fileno())
    tick.cancel()
    # With the publisher gone: no unit, nothing to poll.
    report(hung_up=True, drain=sub.drain_wakeup(), poll=sub.poll_recv(), rest=sub.try_recv())


asyncio.run(main())
"""


@pytest.mark.parametrize("mode", ["poll", "drain", "into"])
def test_asyncio_loop_receives_every_message_through_the_wakeup_descriptor(spawn, base_dir, bus_name, mode):
    count = 2000
    stop, go = os.path.join(base_dir, "stop"), os.path.join(base_dir, "go")
    pub = spawn(PUBLISHER_SCRIPT, dict(base=base_dir, name=bus_name, topic=TOPIC, subscribers=1, count=count,
                                       stop=stop, go=go))
    sub = spawn(ASYNCIO_SUBSCRIBER, dict(base=base_dir, name=bus_name, topic=TOPIC, count=count, mode=mode))
    assert sub.expect("ready", 40) == 0
    assert pub.expect("tail", 40) == 0
    # Counted as a subscriber once its handshake is in, a subscription takes
    # its start a moment later: the publisher waits until it has.
    open(go, "w").close()
    published = pub.read(90)
    assert published["published"] == count
    result = sub.read(90)
    assert result["got"] == count and result["in_order"], result
    # It slept on the descriptor and was woken, while the loop kept ticking.
    assert result["wakeups"] > 0 and result["arms"] > 0 and result["ticks"] > 0, result
    assert published["wakeups"] > 0
    touch = open(stop, "w")
    touch.close()
    assert pub.wait() == 0, pub.stderr()
    assert sub.read(30) == {"hung_up": True, "drain": False, "poll": None, "rest": None}
    assert sub.wait() == 0, sub.stderr()


# ---------------------------------------------------------------------------
# The README's example, as written there.

README = Path(__file__).resolve().parents[2] / "README.md"
EXAMPLE_SECTION = "### In an event loop"


def readme_example():
    """The one Python code block of the README's event-loop section, and the
    README line its code starts on."""
    lines = README.read_text().splitlines()
    heading = lines.index(EXAMPLE_SECTION)
    blocks = []
    block = None  # (language, first line, lines) of the block being read
    for number, line in enumerate(lines[heading + 1:], heading + 2):
        if block is None and line.startswith("#"):
            break  # the next section
        if line.startswith("```"):
            if block is None:
                block = (line[3:].strip(), number + 1, [])
            else:
                blocks.append(block)
                block = None
        elif block is not None:
            block[2].append(line)
    code = [(first, "\n".join(body) + "\n") for language, first, body in blocks if language == "python"]
    assert len(code) == 1, "the README's event-loop section holds %d Python blocks" % len(code)
    return code[0]


# A publisher process that runs a list of steps (option "steps"), then
# reports the moment it begins to exit and exits normally. Steps: ["open"]:
# the topic's publisher (a publish makes it too); ["after", pid]: wait until
# process pid has ended (a restart, the moment its predecessor is gone);
# ["subscribers", n]; ["publish", n]: n messages flat out, numbered on from
# the topic's tail; ["synced"]: until the log holds everything on disk;
# ["touch", name] and ["await", name]: files in the base directory; ["hold"]:
# wait to be killed. "after", "subscribers", "publish", "synced" and "hold"
# report when done.
EXAMPLE_PUBLISHER = CHILD_PRELUDE + r"""
o = json.loads(sys.argv[1])
topic = o["topic"]
bus = _RustBus(o["name"], base_dir=o["base"], capacity=o["capacity"], slot_size=64, wal_enabled=o["wal"],
               backpressure=o["backpressure"])
for step, *arg in o["steps"]:
    if step == "after":
        predecessor = os.pidfd_open(arg[0])
        if not select.select([predecessor], [], [], 60)[0]:
            raise SystemExit("process %d did not end" % arg[0])
        report(step=step)
    elif step == "open":
        bus.publish_many(topic, [])
    elif step == "subscribers":
        bus.wait_for_subscribers(topic, arg[0], timeout_secs=30)
        report(step=step)
    elif step == "publish":
        bus.publish_many(topic, [])
        first = bus.stats(topic).tail
        deadline = time.monotonic() + 60
        retries = sum(publish_patiently(bus, topic, message(i), deadline) for i in range(first, first + arg[0]))
        report(step=step, first=first, tail=bus.stats(topic).tail, retries=retries)
    elif step == "synced":
        while bus.stats(topic).wal.durable_cursor < bus.stats(topic).tail:
            time.sleep(0.002)
        report(step=step)
    elif step == "touch":
        open(os.path.join(o["base"], arg[0]), "w").close()
    elif step == "await":
        wait_for_file(os.path.join(o["base"], arg[0]), 60)
    elif step == "hold":
        report(step=step)
        time.sleep(120)
report(step="exit", at=time.monotonic())
"""

# A subscriber process that runs the README's example (options "code" and
# "line") in an asyncio loop as a program would: it subscribes, takes every
# message the example yields, checking each, until the example's generator
# ends, reports that subscription, drops it and subscribes again
# ("resubscribe": "from" the cursor it ended on, or at the "tail"), until it
# has taken message "last". Its n-th subscribe, once returned, touches the
# file "subscribed-n": a subscriber is counted once its handshake is in, but
# takes its start a moment later. Beside the consumer a ticker task sleeps
# 10 ms at a time and records its longest gaps. Handling a message may take
# "work_us"; at message "stall_at" the consumer blocks the whole loop until
# the file "until" appears.
EXAMPLE_SUBSCRIBER = CHILD_PRELUDE + r"""
import asyncio
o = json.loads(sys.argv[1])
example = {}
exec(compile("\n" * (o["line"] - 1) + o["code"], o["readme"], "exec"), example)
messages = example["messages"]
bus = _RustBus(o["name"], base_dir=o["base"])


def handle(i):
    if i == o.get("stall_at"):
        wait_for_file(os.path.join(o["base"], o["until"]), 30)
    end = time.perf_counter() + o.get("work_us", 0) / 1e6
    while time.perf_counter() < end:
        pass


# Seconds this thread has spent runnable but waiting for a processor: a
# loaded machine's share of any gap.
def waited_for_processor():
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except OSError:  # a kernel without scheduler statistics: the whole gap counts
        return 0.0


async def ticker(gaps):
    last, waited = time.monotonic(), waited_for_processor()
    while True:
        await asyncio.sleep(0.01)
        now, now_waited = time.monotonic(), waited_for_processor()
        gaps["longest_gap"] = max(gaps["longest_gap"], now - last)
        gaps["longest_own_gap"] = max(gaps["longest_own_gap"], now - last - (now_waited - waited))
        last, waited = now, now_waited


async def main():
    cursor = None
    for n in range(20):
        if cursor is None or o["resubscribe"] == "tail":
            sub = bus.subscribe(o["topic"], timeout_secs=30)
        else:
            sub = bus.subscribe_from(o["topic"], cursor, timeout_secs=30)
        open(os.path.join(o["base"], "subscribed-%d" % n), "w").close()
        gaps = {"longest_gap": 0.0, "longest_own_gap": 0.0}
        tick = asyncio.ensure_future(ticker(gaps))
        got = []
        async for msg in messages(sub):
            got.append(index_of(msg))
            handle(got[-1])
        ended_at = time.monotonic()
        tick.cancel()
        report(ended=n, at=ended_at, count=len(got), first=got[0] if got else None, last=got[-1] if got else None,
               consecutive=got == list(range(got[0], got[0] + len(got))) if got else True,
               increasing=all(a < b for a, b in zip(got, got[1:])), **gaps)
        cursor = sub.cursor
        del sub
        if got and got[-1] == o["last"]:
            return


asyncio.run(main())
"""


@pytest.fixture
def example(spawn, base_dir, bus_name):
    """Starts the README's example in a subscriber process, and publishers of
    its topic; `ended(child)` gives the moment a publisher ended."""
    line, code = readme_example()
    pidfds = {}

    def subscriber(last, resubscribe="from", **options):
        return spawn(EXAMPLE_SUBSCRIBER, dict(base=base_dir, name=bus_name, topic=TOPIC, code=code, line=line,
                                              readme=str(README), last=last, resubscribe=resubscribe, **options))

    def publisher(steps, capacity=16, wal=True, backpressure="error"):
        child = spawn(EXAMPLE_PUBLISHER, dict(base=base_dir, name=bus_name, topic=TOPIC, capacity=capacity, wal=wal,
                                              backpressure=backpressure, steps=steps))
        pidfds[child.pid] = os.pidfd_open(child.pid)  # open while it runs: its end is seen as it happens
        return child

    def ended(child, timeout=30.0):
        if not select.select([pidfds[child.pid]], [], [], timeout)[0]:
            raise AssertionError("publisher %d did not end within %.0f s" % (child.pid, timeout))
        return time.monotonic()

    def touch(name):
        open(os.path.join(base_dir, name), "w").close()

    yield subscriber, publisher, ended, touch
    for fd in pidfds.values():
        os.close(fd)


def step_report(publisher, step):
    """The report of the publisher's next step of that kind; earlier ones are passed over."""
    while True:
        got = publisher.read(60)
        if got["step"] == step:
            return got


@pytest.mark.parametrize("backpressure, work_us, count", [
    ("error", 0, 200_000),           # a consumer that keeps up: it sleeps and is woken
    ("error", 20, 100_000),          # a slower one: the ring is never empty, the publisher waits for it
    ("drop_oldest", 20, 1_000_000),  # a slower one that is lapped
])
def test_readme_example_takes_a_flat_out_stream_in_order_and_lets_other_tasks_run(example, record_property,
                                                                                  backpressure, work_us, count):
    subscriber, publisher, ended, touch = example
    pub = publisher([["open"], ["await", "subscribed-0"], ["publish", count]], capacity=1024, wal=False,
                    backpressure=backpressure)
    sub = subscriber(last=count - 1, work_us=work_us)
    published = pub.read(120)
    assert published["tail"] == count
    ended(pub)
    got = sub.read(60)
    record_property("longest_gap_s", got["longest_gap"])
    record_property("longest_own_gap_s", got["longest_own_gap"])
    assert got["last"] == count - 1, got
    if backpressure == "error":
        assert got["count"] == count and got["first"] == 0 and got["consecutive"], got
    else:
        assert got["increasing"] and got["count"] < count, got  # lapped, and skipped ahead in order
    if work_us and backpressure == "error":
        assert published["retries"] > 0, published  # the consumer held the publisher back all along
    # Other tasks ran every few milliseconds, however busy the topic: the
    # ticker's longest gap, less what the process waited for a processor on
    # a loaded machine, stays well below 100 ms.
    assert got["longest_own_gap"] < 0.1, got
    assert sub.wait() == 0, sub.stderr()


# How the first publisher goes. "exit" and "kill" end it, and a new publisher
# comes once the example has ended. "restart" ends it while its successor
# waits to start the moment it is gone, numbering on with the log.
# "renumber" does the same without the log, while the consumer blocks the
# loop, so that the example's next read meets the new numbering before the
# hang-up has been seen.
ENDINGS = ["exit", "kill", "restart", "renumber"]


@pytest.mark.parametrize("ending", ENDINGS)
def test_readme_example_ends_when_the_publisher_goes_and_a_new_subscription_works(example, record_property, ending):
    subscriber, publisher, ended, touch = example
    first_run, second_run = 2000, 500
    wal = ending != "renumber"
    synced = [["synced"]] if wal else []
    first = publisher([["open"], ["await", "subscribed-0"], ["publish", first_run], *synced,
                       ["hold"] if ending == "kill" else ["await", "end1"]], wal=wal)
    second_steps = [["publish", second_run], ["await", "end2"]]
    if ending == "restart":
        second = publisher([["after", first.pid], *second_steps])
    elif ending == "renumber":
        second = publisher([["after", first.pid], ["publish", 4], ["touch", "renumbered"], ["await", "subscribed-1"],
                            *second_steps], wal=False)
    second_first = 4 if ending == "renumber" else first_run
    last = second_first + second_run - 1
    if ending == "renumber":
        sub = subscriber(last, resubscribe="tail", stall_at=first_run - 1, until="renumbered")
    else:
        sub = subscriber(last)
    assert first.read(60)["tail"] == first_run
    if ending == "kill":
        assert first.read(30) == {"step": "synced"}
        assert first.read(30) == {"step": "hold"}
        going = time.monotonic()
        os.kill(first.pid, signal.SIGKILL)
    else:
        touch("end1")
        going = step_report(first, "exit")["at"]
    gone = ended(first)

    # The example ends, having taken every message of the first run (after a
    # restart with the log, maybe also some of the next: the numbering runs on).
    got = sub.read(30)
    assert got["ended"] == 0 and got["first"] == 0 and got["consecutive"], got
    if ending == "restart":
        assert got["count"] >= first_run, got
    else:
        assert got["count"] == first_run, got
    if ending != "renumber":  # there the consumer holds the loop on purpose
        record_property("ended_after_s", got["at"] - gone)
        record_property("ended_after_going_s", got["at"] - going)
        assert got["at"] - gone < 1.0, got

    # The program subscribes again, and takes what the next publisher writes.
    # A subscription made while the old publisher was still exiting ends at
    # once, empty, and the program subscribes again.
    if ending in ("exit", "kill"):
        second = publisher([["subscribers", 1], *second_steps])
    if ending == "renumber":
        assert step_report(second, "publish")["tail"] == 4
    assert step_report(second, "publish")["first"] == second_first
    touch("end2")
    ended(second)
    after = got["last"] + 1 if wal else second_first
    while got["last"] != last:
        got = sub.read(30)
        if got["count"]:
            assert got["first"] == after and got["consecutive"], got
            after = got["last"] + 1
    assert sub.wait() == 0, sub.stderr()
