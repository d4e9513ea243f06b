"""Catching up from the log on the paths where it can go wrong: after a
replay error, on a log that is behind the ring, across a publisher restart,
and in the middle of a batch. Publishers run in their own processes; every
message carries its run and cursor and a filler derived from both, so a
message served from an earlier run's (damaged) ring slot, or passed over, or
delivered twice, shows."""

import json
import mmap
import os
import signal
import struct
import subprocess
import tempfile
import time

import pytest

from qorva._qorva import CursorTooOldError, WalError, _RustBus

from support import TOPIC

# Shared with the publisher processes.
TAGGED = r'''
import struct, zlib

def tagged(run, cursor, size):
    """16 bytes of run and cursor, then `size` bytes of filler derived from both."""
    head = struct.pack("<QQ", run, cursor)
    return head + (zlib.crc32(head).to_bytes(4, "little") * (size // 4 + 1))[:size]
'''
exec(TAGGED)  # defines tagged()

# A publisher run: argv is base_dir, bus name, run, plan, then, settings.
# The plan is a list of [count, filler size] bursts; each waits until the
# log has synced the ones before. Then the run reports its tail and exits
# ("exit"), stops itself with SIGSTOP at once ("stop"), or stays once its
# log has synced everything ("stay"). "until_failed:N:PATH": once PATH exists, it
# publishes on until N publishes have failed, then reports and stays.
PUBLISHER = TAGGED + r'''
import json, os, signal, sys, time
from qorva._qorva import _RustBus
base_dir, name, run, plan, then, settings = sys.argv[1:7]
run, plan, settings = int(run), json.loads(plan), json.loads(settings)
bus = _RustBus(name, base_dir=base_dir, **settings)
pub = bus.topic("t")
pub.publish_many([])
cursor = pub.stats().tail

def synced():
    deadline = time.monotonic() + 30
    while pub.stats().wal.durable_cursor < cursor and time.monotonic() < deadline:
        time.sleep(0.002)

for i, (count, size) in enumerate(plan):
    if i:
        synced()
    for _ in range(count):
        pub.publish(tagged(run, cursor, size))
        cursor += 1
if then != "stop":
    synced()
if then.startswith("until_failed"):
    _, failures, go = then.split(":", 2)
    print(json.dumps({"ready": cursor}), flush=True)
    while not os.path.exists(go):
        time.sleep(0.005)
    failed = 0
    while failed < int(failures):
        try:
            pub.publish(tagged(run, cursor, plan[0][1]))
            cursor += 1
        except Exception:
            failed += 1
            time.sleep(0.01)
print(json.dumps({"tail": pub.stats().tail}), flush=True)
if then == "stop":
    os.kill(os.getpid(), signal.SIGSTOP)
if then != "exit":
    time.sleep(600)
'''


@pytest.fixture
def runs(spawn, base_dir, bus_name):
    """runs(run, plan, then="exit", **settings): a publisher process of the
    test's bus (or of `name`, under `base`); returns it and its tail."""
    def start(run, plan, then="exit", name=bus_name, base=base_dir, **settings):
        settings.setdefault("capacity", 16)
        settings.setdefault("slot_size", 1024)
        child = spawn(PUBLISHER, base, name, run, json.dumps(plan), then, json.dumps(settings))
        if then.startswith("until_failed"):
            return child, child.expect("ready", timeout=30)
        tail = child.expect("tail", timeout=30)
        if then == "exit":
            assert child.wait() == 0, child.stderr()
        return child, tail
    return start


def read_all(sub, how, size=None, quiet=1.5):
    """What the subscription gives until nothing comes for `quiet` s: ("m", run,
    cursor) per message, each checked, and ("e", kind, text, cursor after) per
    error; how: "one" (recv_timeout), "batch" or "into_buffer"."""
    events = []
    buf = bytearray((16 + (size or 0)) * 64)
    for _ in range(100000):
        try:
            if how == "one":
                got = sub.recv_timeout(quiet)
                got = [] if got is None else [got]
            elif how == "batch":
                got = sub.recv_batch(64, quiet)
            else:
                n = sub.recv_into_buffer(buf, 16 + size, quiet)
                got = [bytes(buf[i * (16 + size):(i + 1) * (16 + size)]) for i in range(n)]
        except (WalError, CursorTooOldError, OSError) as e:
            events.append(("e", type(e).__name__, str(e), sub.cursor))
            if isinstance(e, OSError) and not isinstance(e, WalError):
                return events
            continue
        if not got:
            return events
        for m in got:
            run, cursor = struct.unpack_from("<QQ", m)
            assert m == tagged(run, cursor, len(m) - 16), "message %d is damaged" % cursor
            events.append(("m", run, cursor))
    raise AssertionError("the stream never ended")


def summary(events):
    """Runs of consecutive cursors of one run as ("m", run, first, last); errors as they are."""
    out = []
    for e in events:
        if e[0] == "m" and out and out[-1][0] == "m" and out[-1][1] == e[1] and out[-1][3] + 1 == e[2]:
            out[-1] = ("m", e[1], out[-1][2], e[2])
        elif e[0] == "m":
            out.append(("m", e[1], e[2], e[2]))
        else:
            out.append(e[:3])
    return out


def ring_path(base_dir, bus_name):
    return os.path.join(base_dir, bus_name, TOPIC, "ring.mmap")


def wal_dir(base_dir, bus_name):
    return os.path.join(base_dir, bus_name, TOPIC, "wal")


def damage_every_slot(path):
    """Flips a filler byte of every message slot, as torn pages would."""
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        capacity, slot_size, subscribers = struct.unpack_from("<III", m, 12)
        header = (16 * subscribers + 127) & ~63
        stride = (slot_size + 19) & ~7
        for slot in range(capacity):
            m[header + slot * stride + 12 + 20] ^= 0x01


def damage_record(path, index, record_len):
    """Flips a payload byte of record `index` of a segment of equal records."""
    with open(path, "r+b") as f:
        f.seek(32 + index * record_len + 24 + 20)
        byte = f.read(1)[0]
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte ^ 1]))


# --- After a replay error, and in the middle of a batch ---

@pytest.mark.parametrize("how", ["batch", "into_buffer"])
@pytest.mark.parametrize("ring_damaged", [False, True], ids=["intact ring", "damaged ring"])
def test_damage_in_the_log_is_raised_once_then_the_log_goes_on(runs, make_bus, base_dir, bus_name, how,
                                                               ring_damaged):
    runs(0, [[100, 200]])
    runs(1, [[240, 200]])  # a second segment: 100..339; the ring keeps 324..339
    first = os.path.join(wal_dir(base_dir, bus_name), "%020d.seg" % 0)
    damage_record(first, 21, 16 + 200 + 28)
    live, tail = runs(2, [], then="stay")
    assert tail == 340
    if ring_damaged:
        damage_every_slot(ring_path(base_dir, bus_name))
    sub = make_bus().subscribe_from(TOPIC, 0, timeout_secs=10)
    events = read_all(sub, how, size=200)
    # The messages a batch took before the error are returned, the error comes
    # with the next call, and nothing of the earlier run's ring is served.
    errors = [e for e in events if e[0] == "e"]
    assert summary(events) == [("m", 0, 0, 20), errors[0][:3], ("m", 1, 100, 339)]
    assert errors[0][1] == "WalError" and "CRC mismatch" in errors[0][2] and errors[0][3] == 21
    assert sub.cursor == 340


@pytest.mark.parametrize("read_first", [10, 0], ids=["while reading", "before the first receive"])
def test_segments_deleted_under_a_replay_raise_cursor_too_old_naming_the_oldest_kept(
        runs, make_bus, base_dir, bus_name, read_first):
    for run in range(3):  # a segment each: 0.., 100.., 200..
        runs(run, [[100, 50]])
    runs(3, [], then="stay")
    damage_every_slot(ring_path(base_dir, bus_name))
    sub = make_bus().subscribe_from(TOPIC, 0, timeout_secs=10)
    first = [sub.recv_timeout(5) for _ in range(read_first)]
    assert [struct.unpack_from("<QQ", m) for m in first] == [(0, c) for c in range(read_first)]
    for start in (0, 100):  # as retention deletes them, oldest first
        os.remove(os.path.join(wal_dir(base_dir, bus_name), "%020d.seg" % start))
    events = read_all(sub, "one", size=50)
    # An open segment reads to its end.
    missing = 100 if read_first else 0
    expected = [("m", 0, read_first, 99)] if read_first else []
    expected += [("e", "CursorTooOldError", "cursor %d is older than the oldest WAL slot (200)" % missing),
                 ("m", 2, 200, 299)]
    assert summary(events) == expected


# --- A log that is behind the ring ---

def test_a_log_left_behind_by_a_stopped_publisher_is_replayed_up_to_the_first_message_lost(runs, make_bus,
                                                                                          bus_name):
    for attempt in range(5):
        # A fresh topic, numbered from 0. The first 2000 reach the file; the
        # burst of 50 (7200 bytes of records) stays in the 8 KiB write buffer,
        # and the ring keeps its last 16.
        name = "%s-%d" % (bus_name, attempt)
        publisher, tail = runs(0, [[2000, 40], [50, 100]], then="stop", name=name)
        assert tail == 2050
        sub = make_bus(name=name).subscribe_from(TOPIC, 0, timeout_secs=10)
        events = read_all(sub, "one")
        publisher.kill()
        if len(events) == 2050:
            continue  # the flusher wrote the burst out before the stop: again
        named = int([e for e in events if e[0] == "e"][0][2].split()[1])
        assert 2000 <= named < 2034
        assert summary(events) == [
            ("m", 0, 0, named - 1),
            ("e", "CursorTooOldError", "cursor %d is older than the oldest in-ring slot (2034)" % named),
            ("m", 0, 2034, 2049)]
        return
    pytest.skip("the flusher wrote every burst out before the publisher stopped")


@pytest.fixture
def full_disk():
    """A 2 MiB tmpfs; skipped where mounting is not permitted."""
    path = tempfile.mkdtemp(prefix="qorva-tmpfs-", dir="/tmp")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", path], capture_output=True, check=False)
    if done.returncode != 0:
        os.rmdir(path)
        pytest.skip("cannot mount a tmpfs: %s" % done.stderr.decode(errors="replace").strip())
    yield path
    if subprocess.run(["umount", path], check=False).returncode != 0:
        subprocess.run(["umount", "-l", path], check=False)
    os.rmdir(path)


def fill(directory):
    with open(os.path.join(directory, "fill"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError:
            pass


def test_a_log_that_died_of_a_full_disk_is_replayed_up_to_the_first_message_lost(full_disk, runs, base_dir,
                                                                                  bus_name):
    go = os.path.join(base_dir, "go")
    publisher, ready = runs(0, [[64, 44]], then="until_failed:5:" + go, base=full_disk, capacity=8)
    assert ready == 64
    fill(full_disk)
    open(go, "w").close()
    tail = publisher.expect("tail", timeout=30)
    sub = _RustBus(bus_name, base_dir=full_disk).subscribe_from(TOPIC, 0, timeout_secs=10)
    events = read_all(sub, "one")
    named = int([e for e in events if e[0] == "e"][0][2].split()[1])
    assert 64 <= named < tail - 8
    assert summary(events) == [
        ("m", 0, 0, named - 1),
        ("e", "CursorTooOldError", "cursor %d is older than the oldest in-ring slot (%d)" % (named, tail - 8)),
        ("m", 0, tail - 8, tail - 1)]
    del sub
    publisher.kill()


# --- A publisher restart in the middle of a catch-up ---

# (backpressure, messages of the next run): whether the message after the
# restart would come from the log (the next run wrote over its slot) or
# from the ring.
RESTARTS = [("drop_oldest", 100), ("drop_oldest", 30), ("error", 30)]


@pytest.mark.parametrize("backpressure, next_run", RESTARTS, ids=["from the log", "from the ring", "under error"])
def test_a_restart_below_the_cursor_mid_catch_up_ends_the_subscription(runs, make_bus, bus_name, backpressure,
                                                                       next_run):
    settings = dict(capacity=8, slot_size=256, backpressure=backpressure)
    for attempt in range(5):
        # A fresh topic each attempt. 1000 reach the file, the burst of 30
        # only the ring, unless the flusher writes it out before the stop.
        name = "%s-%d" % (bus_name, attempt)
        runs(0, [[100, 16]], name=name, **settings)
        stopped, tail = runs(1, [[1000, 16], [30, 16]], then="stop", name=name, **settings)
        assert tail == 1130
        sub = make_bus(name=name).subscribe_from(TOPIC, tail - 6, timeout_secs=10)
        assert [struct.unpack_from("<QQ", sub.recv_timeout(5)) for _ in range(3)] == [(1, c) for c in range(1124, 1127)]
        stopped.kill()
        restarted, new_tail = runs(2, [[next_run, 16]], then="stay", name=name, **settings)
        if new_tail == tail + next_run:
            restarted.kill()
            continue  # the flusher wrote the burst out before the stop: again
        assert new_tail == 1100 + next_run  # the burst was lost with run 1
        for _ in range(2):
            with pytest.raises(OSError, match=r"^publisher restarted \(generation changed\)$"):
                sub.recv_timeout(5)
        restarted.kill()
        return
    pytest.skip("the flusher wrote every burst out before the publisher stopped")
