"""Processes on a topic's signal.sock that are no subscribers, and subscribers
that come and go while the publisher is idle: neither may cost a publish or
keep a later subscriber out, and every subscriber that handed its handshake
over is counted and logged once when it leaves."""

import os
import socket
import threading
import time

import pytest

from qorva._qorva import _RustBus

from support import CHILD_PRELUDE, TOPIC


def signal_socket(base_dir, bus_name):
    return os.path.join(base_dir, bus_name, TOPIC, "signal.sock")


def connect_peer(path, behaviour):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(path)
    if behaviour == "garbage":
        peer.sendall(b"not a handshake")
    elif behaviour == "hang_up":
        peer.close()
    return peer


@pytest.mark.parametrize("behaviour", ["silent", "garbage", "hang_up"])
def test_peers_that_are_no_subscribers_never_fail_or_stall_a_publish(bus, base_dir, bus_name, behaviour):
    sub = bus.subscribe(TOPIC, timeout_secs=5)
    path = signal_socket(base_dir, bus_name)
    peers = [connect_peer(path, behaviour) for _ in range(4)]
    expected = []
    for i in range(50):
        payload = b"m%d" % i
        start = time.monotonic()
        if i % 2:
            assert bus.publish_many(TOPIC, [payload]) == 1
        else:
            bus.publish(TOPIC, payload)
        assert time.monotonic() - start < 0.05, i
        expected.append(payload)
        time.sleep(0.001)  # so that timed accept passes run among the publishes
    assert [sub.recv_timeout(5) for _ in expected] == expected
    for peer in peers:
        peer.close()


def test_subscribers_keep_getting_in_to_an_idle_publisher(bus):
    for i in range(5000):
        assert bus.subscribe(TOPIC, timeout_secs=2) is not None, i
    last = bus.subscribe(TOPIC, timeout_secs=2)
    bus.publish(TOPIC, b"after the churn")
    assert last.recv_timeout(5) == b"after the churn"


# Twenty subscriptions come and go while the publisher is idle (its watcher
# thread takes their handshakes in meanwhile), then it publishes twice.
DEPARTURES_WHILE_IDLE = CHILD_PRELUDE + r"""
from qorva._qorva import init_logging
o = json.loads(sys.argv[1])
init_logging("info")
bus = _RustBus(o["name"], base_dir=o["base"], wal_enabled=False)
bus.publish("t", b"x")
for i in range(20):
    s = _RustBus(o["name"], base_dir=o["base"], wal_enabled=False).subscribe("t", timeout_secs=5)
    del s
time.sleep(0.05)
bus.publish("t", b"y")
time.sleep(0.02)
bus.publish("t", b"z")
report(dropped=bus.stats("t").subscribers_dropped_total)
"""


def test_subscribers_that_leave_an_idle_publisher_are_counted_and_logged_once(spawn, base_dir, bus_name):
    child = spawn(DEPARTURES_WHILE_IDLE, dict(base=base_dir, name=bus_name))
    assert child.read(30) == {"dropped": 20}
    assert child.wait() == 0
    lines = child.stderr().splitlines()
    assert sum("subscriber dropped (cursor released; clean disconnect)" in line for line in lines) == 20, lines
    assert not [line for line in lines if "subscriber dropped" in line and "clean disconnect" not in line]


def test_every_subscription_of_a_churn_is_counted_once(base_dir, bus_name):
    threads, rounds = 8, 400
    bus = _RustBus(bus_name, base_dir=base_dir, capacity=64, backpressure="drop_oldest", wal_enabled=False)
    bus.publish(TOPIC, b"first")
    failures = []

    def churn():
        own = _RustBus(bus_name, base_dir=base_dir, wal_enabled=False)
        try:
            for _ in range(rounds):
                s = own.subscribe(TOPIC, timeout_secs=10)
                del s
        except Exception as e:  # reported by the main thread
            failures.append(e)

    workers = [threading.Thread(target=churn) for _ in range(threads)]
    for w in workers:
        w.start()
    deadline = time.monotonic() + 120
    while any(w.is_alive() for w in workers):
        assert time.monotonic() < deadline, "the churn did not end"
        bus.publish(TOPIC, b"during")
        time.sleep(0.0005)
    for w in workers:
        w.join()
    assert not failures, failures

    deadline = time.monotonic() + 10
    while bus.stats(TOPIC).subscribers_dropped_total < threads * rounds and time.monotonic() < deadline:
        bus.publish(TOPIC, b"after")
        time.sleep(0.02)
    for _ in range(3):  # timed passes: nothing is counted twice
        time.sleep(0.015)
        bus.publish(TOPIC, b"later")
    stats = bus.stats(TOPIC)
    assert stats.subscribers_dropped_total == threads * rounds
    assert stats.connected_sockets == 0
