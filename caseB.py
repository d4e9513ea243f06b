exec(open("/tmp/i29probe/t/common.py").read())
bus = _RustBus(name, base_dir=base, capacity=64, slot_size=64, backpressure="drop_oldest", wal_enabled=False)
class Item(bytes):
    def __del__(self, sleep=time.sleep):
        sleep(0)
class Items:
    def __len__(self):
        return 4
    def __getitem__(self, i):
        return Item(b"x")
    def __iter__(self):
        for _ in range(4):
            time.sleep(0)
            yield Item(b"x")
for i in range(16):
    daemon(forever, bus.topic("t%d" % i).publish_many, Items())
time.sleep(0.2)
sys.exit(5)
