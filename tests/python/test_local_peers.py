"""What other local processes can do to a topic's socket and files: hand over
a descriptor that is no non-blocking eventfd, crowd signal.sock with silent
connections, write a tail no message reaches, or leave paths a subscriber can
never open. None of it may stall or kill a publisher, fail a publish, make a
receive spin, or keep a subscribe waiting for what cannot come."""

import gc
import os
import resource
import signal
import socket
import threading
import time

import pytest

from support import CHILD_PRELUDE, TOPIC

MAX_U64 = 2**64 - 1
TAIL_OFFSET = 32


def topic_dir(base_dir, bus_name):
    return os.path.join(base_dir, bus_name, TOPIC)


# ---------------------------------------------------------------------------
# A peer that claims a cursor slot as a subscriber does (its lock, then the
# cursor), hands over a descriptor of the given kind and sets its wakeup flag
# before every publish, in a publisher whose SIGPIPE is at its default action.

PEER_PUBLISHER_SCRIPT = CHILD_PRELUDE + r"""
import fcntl, mmap, signal, socket
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
o = json.loads(sys.argv[1])
bus = _RustBus(o["name"], base_dir=o["base"], capacity=16384, slot_size=64, wal_enabled=False)
bus.publish_many("t", [])
topic = os.path.join(o["base"], o["name"], "t")

fd = os.open(os.path.join(topic, "ring.mmap"), os.O_RDWR)
ring = mmap.mmap(fd, 0)
max_subscribers = struct.unpack_from("<I", ring, 20)[0]
slot = next(k for k in range(max_subscribers) if struct.unpack_from("<Q", ring, 64 + 8 * k)[0] == 2**64 - 1)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, 0, 64 + 8 * slot, 8, 0))
struct.pack_into("<Q", ring, 64 + 8 * slot, struct.unpack_from("<Q", ring, 32)[0])
flag = 64 + 8 * (max_subscribers + slot)

kind = o["kind"]
keep = []
if kind in ("blocking pipe", "pipe whose reader is gone"):
    r, w = os.pipe()
    handed, keep = w, [r]
elif kind == "blocking socket":
    a, b = socket.socketpair()
    handed, keep = a.fileno(), [a, b]
else:
    handed = os.eventfd(0, os.EFD_NONBLOCK if kind == "full non-blocking eventfd" else 0)
    os.eventfd_write(handed, 2**64 - 3)  # one unit below the counter's maximum
peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
peer.connect(os.path.join(topic, "signal.sock"))
socket.send_fds(peer, [struct.pack("<I", slot)], [handed])
if kind == "pipe whose reader is gone":
    os.close(keep.pop())
struct.pack_into("<Q", ring, 40, struct.unpack_from("<Q", ring, 40)[0] + 1)  # the connect count
report(ready=slot)
wait_for_file(o["go"], 60)
for i in range(o["count"]):
    struct.pack_into("<Q", ring, flag, 1)
    bus.publish("t", message(i))
peer.settimeout(5)
report(published=o["count"], peer_closed=peer.recv(1) == b"")
wait_for_file(o["stop"], 60)
"""

HANDED_KINDS = ["blocking pipe", "pipe whose reader is gone", "blocking socket", "full blocking eventfd",
                "full non-blocking eventfd"]


@pytest.mark.parametrize("kind", HANDED_KINDS)
def test_a_handed_over_descriptor_never_blocks_or_kills_the_publisher(spawn, make_bus, base_dir, bus_name, kind):
    count = 9000  # more wakeups than a pipe holds
    go, stop = os.path.join(base_dir, "go"), os.path.join(base_dir, "stop")
    publisher = spawn(PEER_PUBLISHER_SCRIPT,
                      {"base": base_dir, "name": bus_name, "kind": kind, "count": count, "go": go, "stop": stop})
    publisher.expect("ready", 30)
    sub = make_bus().subscribe(TOPIC, timeout_secs=10)
    got = []

    def drain():
        deadline = time.monotonic() + 60
        while len(got) < count and time.monotonic() < deadline:
            m = sub.recv_timeout(1.0)
            if m is not None:
                got.append(int.from_bytes(m[:8], "little"))

    reader = threading.Thread(target=drain)
    reader.start()
    open(go, "w").close()
    try:
        done = publisher.read(30)
    finally:
        reader.join()
    assert done == {"published": count, "peer_closed": True}, publisher.stderr_if_done()
    assert got == list(range(count))
    open(stop, "w").close()
    assert publisher.wait(10) == 0


# ---------------------------------------------------------------------------
# A crowd of connections that send nothing, against a publisher with few
# descriptors.

CROWDED_PUBLISHER_SCRIPT = CHILD_PRELUDE + r"""
import resource
o = json.loads(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
bus = _RustBus(o["name"], base_dir=o["base"], capacity=256, slot_size=64, wal_enabled=False)
bus.publish_many("t", [])
report(ready=True)
wait_for_file(o["crowded"], 60)
failures = []
for i in range(200):
    try:
        bus.publish("t", message(i))
    except OSError as e:
        failures.append(str(e))
    time.sleep(0.001)
report(failures=failures[:3], failed=len(failures))
wait_for_file(o["gone"], 60)
bus.publish("t", message(200))
report(published=201)
wait_for_file(o["stop"], 60)
"""


def test_a_crowd_of_silent_connections_never_fails_a_publish_nor_keeps_subscribers_out(spawn, make_bus, base_dir,
                                                                                      bus_name):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 2048), hard), hard))
    crowded, gone, stop = (os.path.join(base_dir, name) for name in ("crowded", "gone", "stop"))
    publisher = spawn(CROWDED_PUBLISHER_SCRIPT,
                      {"base": base_dir, "name": bus_name, "crowded": crowded, "gone": gone, "stop": stop})
    try:
        publisher.expect("ready", 30)
        bus = make_bus()
        existing = bus.subscribe(TOPIC, timeout_secs=10)
        path = os.path.join(topic_dir(base_dir, bus_name), "signal.sock")
        crowd = []
        for _ in range(600):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.settimeout(10)
            peer.connect(path)
            crowd.append(peer)
        open(crowded, "w").close()
        assert publisher.read(60) == {"failures": [], "failed": 0}
        got = [existing.recv_timeout(5.0) for _ in range(200)]
        assert [int.from_bytes(m[:8], "little") for m in got if m is not None] == list(range(200))
        for peer in crowd:
            peer.close()
        newcomer = bus.subscribe(TOPIC, timeout_secs=10)
        open(gone, "w").close()
        assert publisher.read(30) == {"published": 201}
        assert int.from_bytes(newcomer.recv_timeout(5.0)[:8], "little") == 200
        assert int.from_bytes(existing.recv_timeout(5.0)[:8], "little") == 200
        open(stop, "w").close()
        assert publisher.wait(10) == 0
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# ---------------------------------------------------------------------------
# A tail word at or above 2**63, which no message number reaches.

@pytest.mark.parametrize("forged", [MAX_U64, 2**63, 2**63 + 5])
def test_a_tail_no_message_reaches_is_slept_on_not_spun_on(make_bus, base_dir, bus_name, forged):
    bus = make_bus()
    bus.publish(TOPIC, b"x")
    sub = bus.subscribe(TOPIC, timeout_secs=5)
    with open(os.path.join(topic_dir(base_dir, bus_name), "ring.mmap"), "r+b") as f:
        f.seek(TAIL_OFFSET)
        f.write(forged.to_bytes(8, "little"))
    cpu, wall = time.process_time(), time.monotonic()
    assert sub.recv_timeout(2.0) is None
    assert time.monotonic() - wall >= 1.9
    assert time.process_time() - cpu < 0.5
    # A publisher that starts over numbers the ring afresh: a new subscriber works.
    del sub, bus
    gc.collect()
    bus = make_bus()
    bus.publish_many(TOPIC, [])
    sub = bus.subscribe(TOPIC, timeout_secs=5)
    bus.publish(TOPIC, b"after the restart")
    assert sub.recv_timeout(5.0) == b"after the restart"


# ---------------------------------------------------------------------------
# Subscribes that can never succeed fail at once, with what a publish raises.

def plant(path, what):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if what == "file":
        open(path, "w").close()
    elif what == "fifo":
        os.mkfifo(path)
    elif what == "directory":
        os.mkdir(path)
    elif what == "link":
        os.makedirs(path + ".target")
        os.symlink(path + ".target", path)


# (what, bus name, topic, what to plant where: (path below the base, kind)).
HOPELESS = [
    ("NUL byte in the bus name", "b\0x", TOPIC, None),
    ("socket path over 107 bytes", "b" * 100, TOPIC, None),
    ("topic name too long", "b", "t" * 300, None),
    ("file where the bus directory should be", "b/inner", TOPIC, ("b", "file")),
    ("file where the topic directory should be", "b", TOPIC, ("b/" + TOPIC, "file")),
    ("FIFO where the topic directory should be", "b", TOPIC, ("b/" + TOPIC, "fifo")),
    ("link as the topic directory", "b", TOPIC, ("b/" + TOPIC, "link")),
    ("FIFO as the ring file", "b", TOPIC, ("b/" + TOPIC + "/ring.mmap", "fifo")),
    ("directory as the ring file", "b", TOPIC, ("b/" + TOPIC + "/ring.mmap", "directory")),
]


@pytest.mark.parametrize("what,name,topic,planted", HOPELESS, ids=[case[0] for case in HOPELESS])
def test_a_subscribe_that_can_never_succeed_fails_at_once_as_a_publish_does(base_dir, what, name, topic, planted):
    from qorva._qorva import _RustBus
    if planted:
        plant(os.path.join(base_dir, planted[0]), planted[1])
    bus = _RustBus(name, base_dir=base_dir, capacity=64, slot_size=64, wal_enabled=False)
    start = time.monotonic()
    with pytest.raises(Exception) as subscribed:
        bus.subscribe(topic, timeout_secs=30)
    assert time.monotonic() - start < 1.0
    with pytest.raises(Exception) as published:
        bus.publish(topic, b"x")
    assert (type(subscribed.value), str(subscribed.value)) == (type(published.value), str(published.value))
    assert "ConnectTimeout" not in type(subscribed.value).__name__


def test_a_topic_whose_publisher_comes_later_is_waited_for(make_bus):
    # First no files at all, then files left by a publisher that is gone (no listener).
    for _ in range(2):
        result = {}

        def subscribe():
            try:
                result["sub"] = make_bus().subscribe(TOPIC, timeout_secs=20)
            except Exception as e:  # reported below
                result["error"] = e

        waiter = threading.Thread(target=subscribe)
        waiter.start()
        time.sleep(0.3)
        assert waiter.is_alive()
        bus = make_bus()
        bus.publish_many(TOPIC, [])
        waiter.join(20)
        assert "sub" in result, result
        bus.publish(TOPIC, b"late")
        assert result["sub"].recv_timeout(5.0) == b"late"
        del result["sub"], bus
        gc.collect()
