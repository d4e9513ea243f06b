exec(open("/tmp/i29probe/t/common.py").read())
bus = _RustBus(name, base_dir=base, capacity=64, slot_size=64, backpressure="drop_oldest", max_subscribers=64, wal_enabled=False)
bus.publish("t", b"12345678")
class Buffer:
    def __init__(self):
        self.data = bytearray(64)
    def __buffer__(self, flags):
        return memoryview(self.data)
    def __release_buffer__(self, view, sleep=time.sleep):
        view.release()
        sleep(0)
def buffer():
    return Buffer() if sys.version_info >= (3, 12) else bytearray(64)
def feed():
    while True:
        bus.publish("t", b"12345678")
        time.sleep(0.0002)
subs = [_RustBus(name, base_dir=base).subscribe("t", timeout_secs=5) for _ in range(48)]
calls = [lambda s, b: s.recv_into(b), lambda s, b: s.recv_timeout_into(b, 0.0001),
         lambda s, b: s.recv_into_buffer(b, 8, 0.0001), lambda s, b: s.try_recv_into(b)]
for i, s in enumerate(subs):
    daemon(forever, calls[i % 4], s, buffer())
daemon(feed)
time.sleep(0.2)
sys.exit(5)
