/*
 * Tests Publisher: creating a topic directory with a lock, a shared ring and a wakeup socket, and
 * the checks that refuse a create before anything reaches the disk. It also covers reusing or
 * recreating the ring, waiting for subscribers, per-slot lags, size limits and both backpressure
 * policies, batches and the wakeup pass to armed subscribers. Teardown, a copy destroyed in a
 * forked child, and the optional write-ahead log are tested last. The log must keep its cursor
 * equal to the ring tail and stamp records in publish order. Pending subscriber connections are
 * accepted only by a publish, so socket counts change only after one.
 */
#include "publisher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>
#include <variant>

#include "logging.h"
#include "ring.h"
#include "subscriber.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/publisher_fixture.h"
#include "support/transport_support.h"
#include "support/wal_test_util.h"
#include "wal/record.h"
#include "wal/segment_name.h"

namespace qorva {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Used as the connect timeout of make_subscriber.
constexpr Duration kSecond{1, 0};

// Connects to topic "t" from the tail by default, with a one-second timeout. On failure it records
// a non-fatal test failure and returns nullptr.
std::unique_ptr<Subscriber> make_subscriber(const TopicConfig& config, StartPosition start = StartPosition::tail(),
                                            std::string_view topic = "t") {
  auto connected = Subscriber::connect_with(topic, config, kSecond, start);
  if (!connected) ADD_FAILURE() << "Subscriber::connect_with failed";
  return connected ? std::move(*connected) : nullptr;
}

// A fresh topic gets producer.lock, ring.mmap and signal.sock, a ring at generation 1 with tail 0,
// and no wal directory or log stats, since this config has the log off.
TEST(PublisherCreate, LaysOutTheTopicDirectory) {
  TempDir dir;
  auto publisher = make_publisher(small_config(dir.path()));
  for (const char* file : {"producer.lock", "ring.mmap", "signal.sock"})
    EXPECT_TRUE(std::filesystem::exists(dir / "t/" + file)) << file;
  EXPECT_FALSE(std::filesystem::exists(dir / "t/wal"));
  RingBuffer ring = open_ring(dir);
  EXPECT_EQ(ring.load_generation(), 1u);
  EXPECT_EQ(ring.load_tail(), 0u);
  EXPECT_FALSE(publisher->stats().wal.has_value());
}

// With a default TopicConfig the logged line shows 256 slots of 65536 bytes and the Error policy.
TEST(PublisherCreate, LogsTheCreationWithItsSettings) {
  TempDir dir;
  LogCapture log;
  TopicConfig config;
  config.dir = dir.path();
  config.wal.enabled = false;
  auto publisher = make_publisher(config, "orders");
  EXPECT_NE(log.lines().find(" INFO qorva::publisher: publisher created topic=\"orders\" ring_capacity=256 "
                             "slot_size=65536 wal_enabled=false backpressure=Error"),
            std::string::npos)
      << log.lines();
}

// The second create asks for 16 slots, yet the ring keeps generation 1 and capacity 8, so the lock
// refused it before the ring was touched.
TEST(PublisherCreate, SecondPublisherOfATopicIsRefusedBeforeTheRing) {
  TempDir dir;
  auto first = make_publisher(small_config(dir.path()));
  auto second = Publisher::create("t", small_config(dir.path(), 16));
  ASSERT_FALSE(second);
  const auto* refused = second.error().get_if<Error::AlreadyPublishing>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->topic, "t");
  EXPECT_EQ(open_ring(dir).load_generation(), 1u);
  EXPECT_EQ(open_ring(dir).capacity(), 8u);
}

// The same geometry reuses the ring: the generation rises to 2, and without a log the tail starts
// at 0 again. A capacity of 16 builds a new ring at generation 1 with every cursor free.
TEST(PublisherCreate, ReusesAMatchingRingAndRecreatesAnother) {
  TempDir dir;
  {
    auto publisher = make_publisher(small_config(dir.path()));
    publish_n(*publisher, 3);
  }
  {
    auto publisher = make_publisher(small_config(dir.path()));
    RingBuffer ring = open_ring(dir);
    EXPECT_EQ(ring.load_generation(), 2u);
    EXPECT_EQ(ring.load_tail(), 0u);
  }
  auto publisher = make_publisher(small_config(dir.path(), 16));
  RingBuffer ring = open_ring(dir);
  EXPECT_EQ(ring.load_generation(), 1u);
  EXPECT_EQ(ring.capacity(), 16u);
  for (std::uint32_t i = 0; i < ring.max_subscribers(); ++i) EXPECT_EQ(ring.load_cursor(i), ring_format::kFreeCursor);
}

TEST(PublisherCreate, RefusesUnusableGeometryBeforeTouchingTheDisk) {
  struct Geometry {
    std::uint32_t capacity, slot_size, max_subscribers;
  };
  // A zero capacity and an all-maximum geometry both fail as InvalidInput, before dir/bus is
  // created.
  for (Geometry g : {Geometry{0, 64, 4}, Geometry{0xFFFFFFFF, 0xFFFFFFFF, 16}}) {
    TempDir dir;
    auto created = Publisher::create("t", small_config(dir / "bus", g.capacity, g.slot_size, g.max_subscribers));
    ASSERT_FALSE(created);
    EXPECT_TRUE(is_io_text(created.error(), "out of range integral type conversion attempted"));
    EXPECT_EQ(io_error(created.error())->kind(), IoKind::InvalidInput);
    EXPECT_FALSE(std::filesystem::exists(dir / "bus"));
  }
}

TEST(PublisherCreate, RefusesInvalidTopicNamesBeforeTouchingTheDisk) {
  TempDir dir;
  // Unlike a bus name, a topic name may not contain a slash at all.
  for (std::string_view topic : {"", ".", "..", "a/b", "/abs"}) {
    auto created = Publisher::create(topic, small_config(dir / "bus"));
    ASSERT_FALSE(created) << topic;
    EXPECT_TRUE(is_io_text(created.error(), "invalid topic name")) << topic;
  }
  auto nul = Publisher::create(std::string_view("a\0b", 3), small_config(dir / "bus"));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(is_io_text(nul.error(), "file name contained an unexpected NUL byte"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bus"));
}

TEST(PublisherCreate, SocketPathOverTheLimitFailsAndReleasesTheLock) {
  TempDir dir;
  // A 100-character directory makes the signal.sock path too long for a Unix socket address, so
  // the create fails after taking the lock.
  std::string deep = dir / std::string(100, 'd');
  auto created = Publisher::create("t", small_config(deep));
  ASSERT_FALSE(created);
  EXPECT_TRUE(is_io_text(created.error(), "path must be shorter than SUN_LEN"));
  // The lock was given back: trying again fails the same way, not as
  // already publishing.
  auto again = Publisher::create("t", small_config(deep));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_io_text(again.error(), "path must be shorter than SUN_LEN"));
}

// Waiting for zero subscribers succeeds even with a zero timeout.
TEST(PublisherWait, ZeroSubscribersSucceedAtOnce) {
  TempDir dir;
  auto publisher = make_publisher(small_config(dir.path()));
  EXPECT_TRUE(publisher->wait_for_subscribers(0, Duration{}));
}

TEST(PublisherWait, TimesOutAsAWaitForSubscribers) {
  TempDir dir;
  auto publisher = make_publisher(small_config(dir.path()));
  // With a zero timeout the wait fails at once, and the timeout names subscribers as what it
  // awaited.
  auto waited = publisher->wait_for_subscribers(1, Duration{});
  ASSERT_FALSE(waited);
  const auto* timeout = waited.error().get_if<Error::ConnectTimeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->awaited, Error::ConnectTimeout::Awaited::Subscribers);
}

TEST(PublisherWait, ReturnsOnceEnoughSubscribersConnected) {
  TempDir dir;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  std::latch checked(1);
  // The thread keeps both subscribers connected until the main thread has checked the stats; the
  // 20 s timeout is only an upper bound.
  std::jthread subscribers([&] {
    auto a = make_subscriber(config);
    auto b = make_subscriber(config);
    checked.wait();  // connected until the wait has seen them
  });
  EXPECT_TRUE(publisher->wait_for_subscribers(2, Duration{20, 0}));
  // The wait itself accepted both connections.
  EXPECT_EQ(publisher->stats().connected_sockets, 2u);
  checked.count_down();
}

TEST(PublisherStats, LagsPerHeldSlotInSlotOrder) {
  TempDir dir;
  // Sixteen slots, so ten messages fit with room to spare.
  TopicConfig config = small_config(dir.path(), 16);
  auto publisher = make_publisher(config);
  publish_n(*publisher, 10);
  auto a = make_subscriber(config, StartPosition::from(5));
  auto b = make_subscriber(config, StartPosition::from(9));
  // Cursors 5, 9 and 12 against a tail of 10 give lags 5, 1 and 0; the cursor above the tail
  // counts as 0.
  auto ahead = make_subscriber(config, StartPosition::from(12));
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.tail, 10u);
  EXPECT_EQ(stats.active_subscribers, 3u);
  EXPECT_EQ(stats.lags, (std::vector<std::uint64_t>{5, 1, 0}));
  EXPECT_EQ(stats.connected_sockets, 0u);  // accepted only by the next publish
  EXPECT_EQ(stats.published_total, 10u);
  // A threshold of 1 drops slot 2, whose lag is 0; a threshold of 0 keeps all three slots.
  EXPECT_EQ(publisher->slow_subscribers(1), (std::vector<SlotLag>{{0, 5}, {1, 1}}));
  EXPECT_EQ(publisher->slow_subscribers(0).size(), 3u);
}

TEST(PublisherPublish, PayloadLimitIsTheSlotSize) {
  TempDir dir;
  TopicConfig config = small_config(dir.path(), 8, 64);
  auto publisher = make_publisher(config);
  // A payload of exactly the 64-byte slot size is accepted.
  EXPECT_TRUE(publisher->publish(std::vector<std::byte>(64)));
  // A subscriber waiting to be accepted is not accepted by a refused publish.
  auto subscriber = make_subscriber(config);
  auto refused = publisher->publish(std::vector<std::byte>(65));
  ASSERT_FALSE(refused);
  const auto* too_large = refused.error().get_if<Error::MessageTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->size, 65u);
  EXPECT_EQ(too_large->limit, 64u);
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.connected_sockets, 0u);
  EXPECT_EQ(stats.published_total, 1u);
}

// Four slots and no subscriber: 40 publishes all succeed, because no cursor holds any slot back.
TEST(PublisherPublish, NoHeldSlotMeansNeverFull) {
  TempDir dir;
  auto publisher = make_publisher(small_config(dir.path(), 4));
  publish_n(*publisher, 40);
  EXPECT_EQ(publisher->stats().tail, 40u);
}

TEST(PublisherPublish, SubscriberAboveTheTailDoesNotFillTheRing) {
  TempDir dir;
  TopicConfig config = small_config(dir.path(), 4);
  auto publisher = make_publisher(config);
  // The cursor 6 lies above the tail 0 when the subscriber connects.
  auto future = make_subscriber(config, StartPosition::from(6));
  publish_n(*publisher, 10);  // 4..9 pass the cursor only when it is reached
  std::vector<std::byte> out;
  // The ring holds 6..9; a fifth message past the cursor would have been refused.
  ASSERT_TRUE(future->try_receive_deferring_error(out));
  EXPECT_EQ(text(out), "m6");
}

// The publisher keeps the slowest cursor it saw; a holder that moves its
// cursor below it says so, and the very next publish holds back for it.
TEST(PublisherPublish, CursorRewoundBelowTheSlowestSeenHoldsThePublisherBack) {
  TempDir dir;
  TopicConfig config = small_config(dir.path(), 8);
  auto publisher = make_publisher(config);
  publish_n(*publisher, 4);
  auto subscriber = make_subscriber(config);
  publish_n(*publisher, 1);  // accepts it at cursor 4
  // The rewind moves cursor 4 back to 1 behind the publisher's back.
  RingBufferPeer::rewind_cursor(open_ring(dir), static_cast<std::uint32_t>(SubscriberPeer::cursor_idx(*subscriber)), 1);
  // With capacity 8, message 8 lands in slot 8 mod 8 = 0, which is still within 8 of cursor 1.
  publish_n(*publisher, 4);  // messages 5 to 8; 8 takes the slot of 0
  // Message 9 would overwrite slot 1, whose message the rewound cursor has not yet read.
  auto refused = publisher->publish(view(bytes("m9")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get_if<Error::BusFull>(), nullptr);
}

TEST(PublisherPublish, DropOldestNeverRefusesAndLaggardsSkipForward) {
  TempDir dir;
  // Four slots with the DropOldest policy.
  TopicConfig config = small_config(dir.path(), 4, 64, 4, Backpressure::DropOldest);
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  publish_n(*publisher, 10);
  std::vector<std::byte> out;
  // The ring holds 6..9: the laggard moves to the oldest of them.
  for (const char* expected : {"m6", "m7", "m8", "m9"}) {
    ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
    EXPECT_EQ(text(out), expected);
  }
  // After m9 nothing is left to read.
  EXPECT_FALSE(subscriber->try_receive_deferring_error(out));
}

TEST(PublisherPublishMany, StopsWhereTheRingBecomesFull) {
  TempDir dir;
  TopicConfig config = small_config(dir.path(), 4);
  auto publisher = make_publisher(config);
  // slowest stays at cursor 0, so with four slots only indices 1 to 3 can still be written after
  // m0.
  auto slowest = make_subscriber(config);
  auto subscriber = make_subscriber(config);
  publish_n(*publisher, 1);
  std::vector<std::byte> out;
  ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
  // The subscriber arms its wakeup after reading m0; the false result is asserted before the
  // batch.
  ASSERT_FALSE(subscriber->arm_wakeup());
  std::vector<std::vector<std::byte>> owned;
  for (int i = 0; i < 5; ++i) owned.push_back(bytes("b" + std::to_string(i)));
  std::vector<std::span<const std::byte>> payloads(owned.begin(), owned.end());
  auto written = publisher->publish_many(payloads);
  ASSERT_TRUE(written);
  // Of five payloads only three fit (1 + 3 = 4 = capacity); a short batch is not an error and does
  // not count as a full rejection.
  EXPECT_EQ(*written, 3u);
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.published_total, 4u);
  EXPECT_EQ(stats.full_rejected_total, 0u);
  EXPECT_EQ(stats.wakeups_sent_total, 1u);  // one pass for the batch
  // The batch sent one wakeup, which drains once; a second drain finds none.
  EXPECT_EQ(subscriber->drain_wakeup(), true);
  EXPECT_EQ(subscriber->drain_wakeup(), false);
}

TEST(PublisherPublishMany, TooLargePayloadEndsTheBatchAfterTheEarlierOnes) {
  TempDir dir;
  TopicConfig config = small_config(dir.path(), 8, 8);
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  // Slots of 8 bytes: "ok" fits, big (9 bytes) does not, and never comes after it.
  std::vector<std::byte> ok = bytes("ok"), big(9), never = bytes("never");
  std::vector<std::span<const std::byte>> payloads{ok, big, never};
  auto written = publisher->publish_many(payloads);
  ASSERT_FALSE(written);
  const auto* too_large = written.error().get_if<Error::MessageTooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->size, 9u);
  EXPECT_EQ(too_large->limit, 8u);
  // The payload written before the oversized one stays published; the one after it is never tried.
  EXPECT_EQ(publisher->stats().published_total, 1u);
  std::vector<std::byte> out;
  ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
  EXPECT_EQ(text(out), "ok");
  EXPECT_FALSE(subscriber->try_receive_deferring_error(out));
}

TEST(PublisherPublishMany, EmptyBatchAcceptsButWritesNothing) {
  TempDir dir;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  ASSERT_FALSE(subscriber->arm_wakeup());
  // An empty batch still accepts the waiting connection (one socket), but with nothing written it
  // sends no wakeup and the tail stays 0.
  auto written = publisher->publish_many({});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.connected_sockets, 1u);
  EXPECT_EQ(stats.wakeups_sent_total, 0u);
  EXPECT_EQ(stats.tail, 0u);
}

TEST(PublisherWakeupPass, WakesOnlyArmedSubscribers) {
  TempDir dir;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  // Only armed calls arm_wakeup; idle never does.
  auto armed = make_subscriber(config);
  auto idle = make_subscriber(config);
  ASSERT_FALSE(armed->arm_wakeup());
  publish_n(*publisher, 1);
  EXPECT_EQ(publisher->stats().wakeups_sent_total, 1u);
  EXPECT_EQ(armed->drain_wakeup(), true);
  EXPECT_EQ(idle->drain_wakeup(), false);
  // The pass disarmed the flag: the next publish writes nothing more.
  publish_n(*publisher, 1);
  EXPECT_EQ(publisher->stats().wakeups_sent_total, 1u);
}

TEST(PublisherWakeupPass, DropsClientsWhoseSlotWasReleased) {
  TempDir dir;
  // Captures the log to see which drop message the pass wrote.
  LogCapture log;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  auto staying = make_subscriber(config);
  auto leaving = make_subscriber(config);
  publish_n(*publisher, 1);
  EXPECT_EQ(publisher->stats().connected_sockets, 2u);
  // Destroying a subscriber closes its connection and releases its slot.
  leaving.reset();
  EXPECT_EQ(publisher->stats().connected_sockets, 2u);  // noticed only by the next pass
  publish_n(*publisher, 1);
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.connected_sockets, 1u);
  EXPECT_EQ(stats.subscribers_dropped_total, 1u);
  // Only the staying subscriber remains active.
  EXPECT_EQ(stats.active_subscribers, 1u);
  // The leaving subscriber closed its connection, then released its slot: the
  // wakeup pass finds the slot released, unless that publish came 10 ms after
  // the last pass and its timed pass found the hang-up first.
  const std::string lines = log.lines();
  EXPECT_TRUE(lines.contains("subscriber dropped (cursor released; clean disconnect) remaining_clients=1") ||
              lines.contains("subscriber dropped (connection hung up) cursor_idx=1 remaining_clients=1"))
      << lines;
}

TEST(PublisherWakeupPass, ReclaimedSlotWakesItsNewHolder) {
  TempDir dir;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  // The first subscriber holds slot 0 and is accepted by the next publish.
  auto first = make_subscriber(config);
  publish_n(*publisher, 1);  // accepts the first holder of slot 0
  first.reset();
  // The released slot 0 goes to the next subscriber that connects.
  auto second = make_subscriber(config);
  ASSERT_EQ(SubscriberPeer::cursor_idx(*second), 0u);
  std::vector<std::byte> out;
  // Publishes 50 ms later, so the receive below is already waiting for a wakeup.
  std::jthread publishing([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(publisher->publish(view(bytes("for the new holder"))));
  });
  auto received = receive_timeout_into(*second, Duration{5, 0}, out);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received);
  EXPECT_EQ(text(out), "for the new holder");
  publishing.join();
  TopicStats stats = publisher->stats();
  // The first holder's connection was dropped, and only the new holder's connection remains.
  EXPECT_EQ(stats.connected_sockets, 1u);
  EXPECT_EQ(stats.subscribers_dropped_total, 1u);
}

TEST(PublisherTeardown, LeavesTheFilesAndHangsUpOnSubscribers) {
  TempDir dir;
  TopicConfig config = small_config(dir.path());
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  publish_n(*publisher, 2);
  // Destroying the publisher leaves its files and the subscriber's cursor in the ring.
  publisher.reset();
  for (const char* file : {"producer.lock", "ring.mmap", "signal.sock"})
    EXPECT_TRUE(std::filesystem::exists(dir / "t/" + file)) << file;
  RingBuffer ring = open_ring(dir);
  EXPECT_EQ(ring.load_tail(), 2u);
  EXPECT_EQ(ring.load_cursor(0), 0u);
  std::vector<std::byte> out;
  // The two messages already in the ring are still delivered before the end of the topic is
  // reported.
  ASSERT_TRUE(receive_into(*subscriber, out));
  ASSERT_TRUE(receive_into(*subscriber, out));
  auto ended = receive_into(*subscriber, out);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_io_text(ended.error(), "publisher disconnected"));
  EXPECT_EQ(io_error(ended.error())->kind(), IoKind::UnexpectedEof);
  EXPECT_TRUE(ended.error().is(IoOutcome::PublisherDisconnected));
  EXPECT_TRUE(publisher_gone(ended.error()));
  // The lock was released: a new publisher takes the topic over.
  EXPECT_TRUE(Publisher::create("t", config));
}

// A copy inherited by a forked child only unmaps and closes: the parent keeps
// its lock, its log and its subscribers.
TEST(PublisherFork, ChildDestroyingItsCopyLeavesTheParentsPublisherWhole) {
  // This config has the log on, so the parent's log stats can be checked after the child.
  TempDir dir;
  TopicConfig config = logged_config(dir.path());
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  publish_n(*publisher, 1);
  Child child([&] {
    // In the child, destroying the inherited copy must not release the parent's lock or close its
    // connections.
    publisher.reset();
    return 0;
  });
  ASSERT_EQ(child.wait(10s), 0);
  // The rival returns 0 when its create is refused, which shows the parent still holds the lock.
  Child rival([&] { return Publisher::create("t", config) ? 1 : 0; });
  EXPECT_EQ(rival.wait(10s), 0);
  std::vector<std::byte> out;
  ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
  ASSERT_FALSE(subscriber->arm_wakeup());
  ASSERT_TRUE(publisher->publish(view(bytes("after the child"))));
  EXPECT_EQ(subscriber->drain_wakeup(), true);  // its connection and wakeup descriptor still work
  ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
  EXPECT_EQ(text(out), "after the child");
  // The parent's log took both publishes, so its next cursor is 2.
  EXPECT_EQ(publisher->stats().wal->pending_cursor, 2u);
}

// --- With the log ---

TEST(PublisherLog, CreationOpensTheLogAndSaysSo) {
  TempDir dir;
  LogCapture log;
  // With the log on, the wal directory is created under the topic, and the log starts at cursor 0.
  auto publisher = make_publisher(logged_config(dir.path()), "orders");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "orders/wal"));
  EXPECT_NE(log.lines().find("publisher created topic=\"orders\" ring_capacity=8 slot_size=64 wal_enabled=true "
                             "backpressure=Error"),
            std::string::npos)
      << log.lines();
  TopicStats stats = publisher->stats();
  ASSERT_TRUE(stats.wal.has_value());
  EXPECT_EQ(stats.wal->pending_cursor, 0u);
}

// A topic without a log has no Wal at all: its publishes leave nothing on
// disk but the ring.
TEST(PublisherLog, WithoutALogPublishesWriteNoSegment) {
  TempDir dir;
  auto publisher = make_publisher(small_config(dir.path()));
  // publish is also given an owned byte vector, not only a view.
  ASSERT_TRUE(publisher->publish(bytes("x")));
  EXPECT_FALSE(std::filesystem::exists(dir / "t/wal"));
  EXPECT_FALSE(publisher->stats().wal.has_value());
}

TEST(PublisherLog, NumberingContinuesAcrossPublishers) {
  TempDir dir;
  {
    auto publisher = make_publisher(logged_config(dir.path()));
    publish_n(*publisher, 42);
    // After 42 records the next cursor the log will assign is 42.
    EXPECT_EQ(publisher->stats().wal->pending_cursor, 42u);
  }
  auto publisher = make_publisher(logged_config(dir.path()));
  RingBuffer ring = open_ring(dir);
  EXPECT_EQ(ring.load_generation(), 2u);
  // With the log on, a reused ring resumes at the logged tail 42 instead of restarting at 0.
  EXPECT_EQ(ring.load_tail(), 42u);
  // published_total counts only this publisher's own publishes.
  EXPECT_EQ(publisher->stats().published_total, 0u);
  EXPECT_TRUE(publisher->publish(view(bytes("m42"))));
  EXPECT_EQ(publisher->stats().wal->pending_cursor, 43u);
}

// The publisher hands the log the clock reading it took for the publish:
// every record, single or batched, is stamped with the wall-clock time of
// its publish, never earlier than the one before it.
TEST(PublisherLog, RecordsCarryTheTimeOfTheirPublishInOrder) {
  TempDir dir;
  // Wall-clock nanoseconds taken before the first publish, the lower bound for record 0.
  const std::uint64_t before = unix_time_ns();
  {
    auto publisher = make_publisher(logged_config(dir.path()));
    publish_n(*publisher, 3);
    // The 2 ms gap lets the check below tell whether the batch took its time at its own publish or
    // earlier.
    std::this_thread::sleep_for(2ms);
    std::vector<std::byte> b1 = bytes("b1"), b2 = bytes("b2");
    std::vector<std::span<const std::byte>> batch{b1, b2};
    ASSERT_TRUE(publisher->publish_many(batch));
    publish_n(*publisher, 1);
  }
  const std::uint64_t after = unix_time_ns();
  // Three single records, two batched and one more: six records, all in segment 0.
  auto records = wal::testing::decode_records(wal::testing::read_file(dir / "t/wal/" + wal::segment_file_name(0)));
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].cursor, i);
    // Each record carries its position as its cursor, and its time is no earlier than the one
    // before it.
    EXPECT_GE(records[i].timestamp_ns, i == 0 ? before : records[i - 1].timestamp_ns) << i;
    EXPECT_LE(records[i].timestamp_ns, after) << i;
  }
  // Record 3 is b1, published at least 2 ms (2,000,000 ns) after m2.
  EXPECT_GE(records[3].timestamp_ns, records[2].timestamp_ns + 2'000'000) << "the batch was stamped before its publish";
}

// With the log on, a record refused for fullness must reach neither the log
// nor the ring.
class PublisherFullRing : public testing::TestWithParam<bool> {};

TEST_P(PublisherFullRing, ErrorPolicyRefusesUntilTheSlowestReads) {
  // Runs once with the log off and once with it on.
  const bool logged = GetParam();
  TempDir dir;
  TopicConfig config = logged ? logged_config(dir.path(), 4) : small_config(dir.path(), 4);
  auto publisher = make_publisher(config);
  auto subscriber = make_subscriber(config);
  // Four messages fill four slots while the subscriber still sits at 0.
  publish_n(*publisher, 4);
  auto refused = publisher->publish(view(bytes("x")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get_if<Error::BusFull>(), nullptr);
  std::vector<std::byte> b1 = bytes("b1"), b2 = bytes("b2");
  std::vector<std::span<const std::byte>> batch{b1, b2};
  // A full ring makes a batch write nothing, but this is no error and adds nothing to
  // full_rejected_total.
  auto written = publisher->publish_many(batch);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  TopicStats stats = publisher->stats();
  EXPECT_EQ(stats.full_rejected_total, 1u);
  EXPECT_EQ(stats.published_total, 4u);
  EXPECT_EQ(stats.tail, 4u);
  EXPECT_EQ(stats.wal.has_value(), logged);
  if (logged) {
    EXPECT_EQ(stats.wal->pending_cursor, 4u);
  }
  std::vector<std::byte> out;
  ASSERT_TRUE(subscriber->try_receive_deferring_error(out));
  EXPECT_EQ(text(out), "m0");
  // Reading m0 frees one slot, so the same batch now writes only b1.
  written = publisher->publish_many(batch);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  stats = publisher->stats();
  EXPECT_EQ(stats.tail, 5u);
  if (logged) {
    EXPECT_EQ(stats.wal->pending_cursor, 5u);
  }
}

// Names the two runs Logged and Unlogged.
INSTANTIATE_TEST_SUITE_P(LogOffAndOn, PublisherFullRing, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Logged" : "Unlogged"; });

TEST(PublisherLog, RecordTheLogRefusesIsNotWritten) {
  TempDir dir;
  TopicConfig config = logged_config(dir.path(), 1);
  // The slot is larger than the log's payload limit, so the ring would take this payload but the
  // log refuses it.
  config.slot_size = wal::kMaxPayloadLen + 1;
  auto publisher = make_publisher(config);
  auto refused = publisher->publish(std::vector<std::byte>(wal::kMaxPayloadLen + 1));
  ASSERT_FALSE(refused);
  const auto* log_error = refused.error().get_if<Error::Wal>();
  ASSERT_NE(log_error, nullptr);
  EXPECT_TRUE(std::holds_alternative<wal::WalError::PayloadTooLarge>(log_error->error.value));
  TopicStats stats = publisher->stats();
  // The refused record is in neither the ring nor the counters, and a payload that fits still goes
  // through.
  EXPECT_EQ(stats.tail, 0u);
  EXPECT_EQ(stats.published_total, 0u);
  EXPECT_TRUE(publisher->publish(view(bytes("fits"))));
}

// A failed per-record sync leaves the record accepted by the log: it must
// reach the ring as well, or every later append would break the numbering.
TEST(PublisherLog, RecordAcceptedButNotSyncedStillReachesTheRing) {
  TempDir dir;
  TopicConfig config = logged_config(dir.path());
  config.wal.sync_mode = SyncMode::EveryAppend;
  // Runs in a child because changing SIGXFSZ and the file size limit affects the whole process.
  Child child([&] {
    auto publisher = Publisher::create("t", config);
    if (!publisher) return 1;
    auto subscriber = Subscriber::connect_with("t", config, kSecond, StartPosition::tail());
    if (!subscriber || !(*publisher)->publish(view(bytes("synced")))) return 2;
    // Writes past the segment's present size now fail.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    // Limits files to the segment's present size, so the next append cannot grow the segment; the
    // old limit is restored right after the publish.
    limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(dir / "t/wal/00000000000000000000.seg"));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = (*publisher)->publish(view(bytes("accepted, not durable")));
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child's return codes name the step that went wrong: 3 means the publish did not fail
    // with a log error.
    if (failed || failed.error().get_if<Error::Wal>() == nullptr) return 3;
    TopicStats stats = (*publisher)->stats();
    // The record counts as published everywhere: tail, total and the log's next cursor are all 2.
    if (stats.tail != 2 || stats.published_total != 2 || stats.wal->pending_cursor != 2) return 4;
    if (!(*publisher)->publish(view(bytes("next")))) return 5;
    std::vector<std::byte> out;
    for (const char* expected : {"synced", "accepted, not durable", "next"}) {
      if (!(*subscriber)->try_receive_deferring_error(out) || text(out) != expected) return 6;
    }
    return 0;
  });
  EXPECT_EQ(child.wait(30s), 0);
}

// Subscribers connecting far behind the tail make the ring full between a
// publish's fullness check and its write; the write goes ahead anyway, so
// that the log never runs ahead of the ring.
TEST(PublisherLogConcurrent, LogAndRingStayInStepWhileSubscribersConnectBehind) {
  TempDir dir;
  TopicConfig config = logged_config(dir.path(), 8);
  auto publisher = make_publisher(config);
  std::atomic<bool> stop{false};
  std::jthread connecting([&] {
    while (!stop.load()) {
      // Asks for 100 messages of history from an 8-slot ring, so each connection starts far behind
      // the tail, then reads once and disconnects.
      auto s = Subscriber::connect_with("t", config, kSecond, StartPosition::history(100));
      std::vector<std::byte> out;
      if (s) (*s)->try_receive_deferring_error(out);
    }
  });
  std::vector<std::byte> a = bytes("a"), b = bytes("b"), c = bytes("c");
  std::vector<std::span<const std::byte>> batch{a, b, c};
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    auto one = publisher->publish(a);
    if (!one) {
      // A single publish may be refused for fullness, but never for anything else.
      ASSERT_NE(one.error().get_if<Error::BusFull>(), nullptr);
    }
    // A batch may write fewer records than given, but it never fails.
    ASSERT_TRUE(publisher->publish_many(batch));
  }
  stop = true;
  connecting.join();
  TopicStats stats = publisher->stats();
  EXPECT_GT(stats.tail, 0u);
  // At the end the log has appended exactly what reached the ring: its next cursor equals the
  // tail, and its appends equal the publishes.
  EXPECT_EQ(stats.wal->pending_cursor, stats.tail);
  EXPECT_EQ(stats.wal->appends_total, stats.published_total);
}

}  // namespace
}  // namespace qorva
