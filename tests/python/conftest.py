"""The fixtures of the Python tests; the helpers they use are in support.py."""

import faulthandler
import json
import os
import shutil
import tempfile
import uuid

import pytest

import qorva._qorva

from support import TOPIC, Child


@pytest.fixture
def module():
    return qorva._qorva


# ---------------------------------------------------------------------------
# Buses on a fresh directory, and child processes for the cross-process tests.
# Children report over stdout, one JSON object per line.

@pytest.fixture(autouse=True)
def watchdog():
    """Ends the whole run with a traceback if one test hangs."""
    faulthandler.dump_traceback_later(180, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session", autouse=True)
def private_tmp():
    """Points the temporary directory of this run and of every child it starts
    at a fresh directory of its own, and fails the run if a test left anything
    in it: each test removes what it wrote. Its own directory keeps the check
    blind to other runs sharing /tmp. Under /tmp itself, so that socket paths
    below it stay short."""
    path = tempfile.mkdtemp(prefix="qorva-tests-", dir="/tmp")
    saved = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"] = tempfile.tempdir = path
    yield path
    if saved[0] is None:
        del os.environ["TMPDIR"]
    else:
        os.environ["TMPDIR"] = saved[0]
    tempfile.tempdir = saved[1]
    left = sorted(os.listdir(path))
    shutil.rmtree(path, ignore_errors=True)
    # pytest-of-<user> is pytest's tmp_path, which it keeps after the run: use base_dir.
    assert not left, "tests left these in the temporary directory: %s" % ", ".join(left)


@pytest.fixture
def base_dir():
    path = tempfile.mkdtemp(prefix="qorva-py-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def bus_name():
    return "b" + uuid.uuid4().hex[:8]


@pytest.fixture
def make_bus(base_dir, bus_name):
    """Buses on this test's base directory; small rings keep the files small."""
    from qorva._qorva import _RustBus

    def make(**kw):
        kw.setdefault("capacity", 64)
        kw.setdefault("slot_size", 1024)
        kw.setdefault("wal_enabled", False)
        return _RustBus(kw.pop("name", bus_name), base_dir=base_dir, **kw)

    return make


@pytest.fixture
def bus(make_bus):
    """A bus whose publisher of TOPIC exists, so that subscribers can connect."""
    b = make_bus()
    b.publish_many(TOPIC, [])
    return b


@pytest.fixture
def sub(bus):
    return bus.subscribe(TOPIC, timeout_secs=5)

@pytest.fixture
def spawn():
    """spawn(code, *args) starts a child; every child is ended at teardown."""
    children = []

    def start(code, *args):
        args = [json.dumps(a) if isinstance(a, dict) else a for a in args]
        child = Child(code, args)
        children.append(child)
        return child

    yield start
    for child in children:
        child.kill()
        child.proc.stdout.close()
        child.proc.stderr.close()
