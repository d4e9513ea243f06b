/*
 * Tests a Bus, which gives each topic the directory base_dir/name/topic and creates a publisher
 * for it on the first publishing call. It keeps that publisher, lends it to every later call and
 * hands it away through take_publisher, and clean_topic removes a topic's directory. The BusTest
 * fixture builds a bus called "bus" over a fresh temporary directory, with a small ring and no
 * log. Tests across processes run code in a forked Child and order it with Signal. The last test
 * counts publishers alive at once through a mapping that the forked children share.
 */
#include "bus.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>

#include "support/transport_support.h"

namespace qorva {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used as the timeout of every subscribe call in this file.
constexpr Duration kSecond{1, 0};

// Eight slots of 64 bytes, four subscriber cursors and the log switched off, so a topic directory
// holds only the ring, lock and socket files the tests look for; capacity is the only setting a
// test varies.
BusConfig small_bus_config(const std::string& base_dir, std::uint32_t capacity = 8) {
  BusConfig config;
  config.base_dir = base_dir;
  config.capacity = capacity;
  config.slot_size = 64;
  config.max_subscribers = 4;
  config.wal.enabled = false;
  return config;
}

class BusTest : public testing::Test {
 protected:
  TempDir dir_;
  // Initialised after dir_ because members are built in declaration order, so dir_.path() already
  // exists; with the name "bus" every topic lives at dir_/bus/<topic>.
  Bus bus_ = Bus::with_config("bus", small_bus_config(dir_.path()));

  // Returns a plain string so tests can append file names such as "/ring.mmap" to it.
  std::string topic_dir(std::string_view topic) const { return dir_ / "bus/" + std::string(topic); }
  static bool is_already_publishing(const Error& e) { return e.get_if<Error::AlreadyPublishing>() != nullptr; }
};

// No publish happens, so nothing is created; the topic config joins base_dir and the bus name
// ("/base" and "b" give "/base/b") and copies each other setting unchanged.
TEST(BusConfigTest, TopicConfigCopiesTheBusSettingsUnderTheBusDirectory) {
  BusConfig config = small_bus_config("/base", 32);
  config.backpressure = Backpressure::DropOldest;
  Bus bus = Bus::with_config("b", config);
  TopicConfig topic = bus.topic_config();
  EXPECT_EQ(topic.dir, "/base/b");
  EXPECT_EQ(topic.capacity, 32u);
  EXPECT_EQ(topic.slot_size, 64u);
  EXPECT_EQ(topic.max_subscribers, 4u);
  EXPECT_EQ(topic.backpressure, Backpressure::DropOldest);
  EXPECT_FALSE(topic.wal.enabled);
  EXPECT_EQ(bus.name(), "b");
}

// Building a Bus creates no directory, and stats has nothing to report before a publisher exists;
// the first publish both creates ring.mmap and caches the publisher that stats then reads.
TEST_F(BusTest, NewBusTouchesNoFileAndTheFirstPublishCreatesTheTopic) {
  EXPECT_FALSE(fs::exists(dir_ / "bus"));
  EXPECT_FALSE(bus_.stats("t").has_value());
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  EXPECT_TRUE(fs::exists(topic_dir("t") + "/ring.mmap"));
  auto stats = bus_.stats("t");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->published_total, 1u);
}

// All three calls go through the one publisher cached by create_publisher: one single publish plus
// a batch of two gives 1 + 2 = 3. Waiting for zero subscribers with a zero timeout succeeds at
// once.
TEST_F(BusTest, CachedPublisherServesEveryPublishingCall) {
  auto created = bus_.create_publisher("t");
  ASSERT_TRUE(created);
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  std::vector<std::byte> b = bytes("b"), c = bytes("c");
  std::vector<std::span<const std::byte>> batch{b, c};
  auto written = bus_.publish_many("t", batch);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_TRUE(bus_.wait_for_subscribers("t", 0, Duration{}));
  EXPECT_EQ((*created)->stats().published_total, 3u);
}

TEST_F(BusTest, StatsOfATopicOnlySubscribedToIsAbsent) {
  // A second Bus over the same directory owns the topic, so bus_ can only subscribe to it.
  Bus publishing = Bus::with_config("bus", small_bus_config(dir_.path()));
  ASSERT_TRUE(publishing.publish("t", view(bytes("a"))));
  auto subscriber = bus_.subscribe_timeout("t", kSecond);
  ASSERT_TRUE(subscriber);
  // Stats and slow_subscribers read the publisher this bus holds, and bus_ holds none, so both
  // come back empty even though the topic exists.
  EXPECT_FALSE(bus_.stats("t").has_value());
  EXPECT_TRUE(bus_.slow_subscribers("t", 0).empty());
}

// The child publishes, signals ready and keeps its publisher until finish is notified; it returns
// 1 if its publish failed and 2 if finish never came. Only after it exits can this process
// publish.
TEST_F(BusTest, TopicPublishedByAnotherProcessIsRefusedUntilItEnds) {
  Signal ready, finish;
  Child other([&] {
    Bus bus = Bus::with_config("bus", small_bus_config(dir_.path()));
    if (!bus.publish("t", view(bytes("theirs")))) return 1;
    ready.notify();
    return finish.wait(10000) ? 0 : 2;
  });
  ASSERT_TRUE(ready.wait(5000));
  auto refused = bus_.publish("t", view(bytes("mine")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_already_publishing(refused.error()));
  EXPECT_FALSE(bus_.stats("t").has_value());
  finish.notify();
  ASSERT_EQ(other.wait(5000ms), 0);
  EXPECT_TRUE(bus_.publish("t", view(bytes("mine"))));
}

// While the handed-out publisher lives, every publishing call of the bus is refused as
// AlreadyPublishing, even an empty batch, a wait for zero subscribers and a second take.
TEST_F(BusTest, HandedOutPublisherKeepsTheTopicFromTheBus) {
  auto taken = bus_.take_publisher("t");
  ASSERT_TRUE(taken);
  std::vector<std::span<const std::byte>> none;
  auto publish = bus_.publish("t", view(bytes("a")));
  auto batch = bus_.publish_many("t", none);
  auto wait = bus_.wait_for_subscribers("t", 0, Duration{});
  auto again = bus_.take_publisher("t");
  ASSERT_FALSE(publish);
  ASSERT_FALSE(batch);
  ASSERT_FALSE(wait);
  ASSERT_FALSE(again);
  for (const Error* e : {&publish.error(), &batch.error(), &wait.error(), &again.error()})
    EXPECT_TRUE(is_already_publishing(*e));
  EXPECT_FALSE(bus_.stats("t").has_value());
  EXPECT_TRUE(bus_.slow_subscribers("t", 0).empty());
  // Destroying the handed-out publisher gives the topic back, so the next publish creates and
  // caches a new one.
  taken->reset();
  EXPECT_TRUE(bus_.publish("t", view(bytes("a"))));
}

// The publisher taken here is the cached one (it has already counted one publish), and taking it
// empties the cache, so stats finds nothing.
TEST_F(BusTest, TakePublisherHandsOverTheCachedOne) {
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  auto taken = bus_.take_publisher("t");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->stats().published_total, 1u);
  EXPECT_FALSE(bus_.stats("t").has_value());
}

TEST_F(BusTest, SlowSubscribersListsHeldSlotsAtOrAboveTheThreshold) {
  // The tail is 6. History 4 starts the first subscriber at cursor 6 - 4 = 2 with lag 4; the
  // second starts at the tail with lag 0; the third starts at 9, above the tail, and also counts
  // lag 0. They take slots 0, 1 and 2 in the order they connect.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(bus_.publish("t", view(bytes("m"))));
  auto behind = bus_.subscribe_with_history_timeout("t", 4, kSecond);
  auto current = bus_.subscribe_timeout("t", kSecond);
  auto ahead = bus_.subscribe_from_timeout("t", 9, kSecond);
  ASSERT_TRUE(behind && current && ahead);
  EXPECT_EQ(bus_.slow_subscribers("t", 0), (std::vector<SlotLag>{{0, 4}, {1, 0}, {2, 0}}));
  // A threshold keeps lags at or above it: 1 keeps only slot 0's lag of 4, and 5 keeps none.
  EXPECT_EQ(bus_.slow_subscribers("t", 1), (std::vector<SlotLag>{{0, 4}}));
  EXPECT_TRUE(bus_.slow_subscribers("t", 5).empty());
  EXPECT_EQ((*behind)->cursor(), 2u);
  EXPECT_EQ((*ahead)->cursor(), 9u);
}

TEST_F(BusTest, CleaningAnUnusedTopicSucceedsAndCreatesNothing) {
  // Cleaning a topic that has no directory succeeds without creating the bus directory.
  EXPECT_TRUE(bus_.clean_topic("never"));
  EXPECT_FALSE(fs::exists(dir_ / "bus"));
}

TEST_F(BusTest, CleaningDestroysTheCachedPublisherAndRemovesTheDirectory) {
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  ASSERT_TRUE(bus_.publish("u", view(bytes("a"))));
  ASSERT_TRUE(bus_.clean_topic("t"));
  EXPECT_FALSE(fs::exists(topic_dir("t")));
  EXPECT_TRUE(fs::exists(topic_dir("u") + "/ring.mmap"));
  EXPECT_TRUE(fs::exists(dir_ / "bus"));
  EXPECT_FALSE(bus_.stats("t").has_value());
  // Cleaning again, once the directory is gone, still succeeds.
  EXPECT_TRUE(bus_.clean_topic("t"));
}

// A live handed-out publisher holds producer.lock, so the clean is refused and leaves every file
// in place.
TEST_F(BusTest, CleaningWhileAHandedOutPublisherLivesIsRefused) {
  auto taken = bus_.take_publisher("t");
  ASSERT_TRUE(taken);
  auto refused = bus_.clean_topic("t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_already_publishing(refused.error()));
  EXPECT_TRUE(fs::exists(topic_dir("t") + "/ring.mmap"));
  EXPECT_TRUE(fs::exists(topic_dir("t") + "/producer.lock"));
}

// Files in and below the topic directory are removed, while links (to a file, to a directory,
// nested in wal, or dangling) are unlinked and their targets left alone.
TEST_F(BusTest, CleaningRemovesNestedEntriesButNeverFollowsSymlinks) {
  TempDir outside;
  std::ofstream(outside / "precious") << "keep";
  fs::create_directory(outside / "dir");
  std::ofstream(outside / "dir/inner") << "keep";
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  const std::string t = topic_dir("t");
  fs::create_directories(t + "/wal/deeper");
  std::ofstream(t + "/wal/deeper/00000000000000000000.seg") << "x";
  fs::create_symlink(outside / "precious", t + "/file-link");
  fs::create_directory_symlink(outside / "dir", t + "/dir-link");
  fs::create_directory_symlink(outside / "dir", t + "/wal/deeper/dir-link");
  fs::create_symlink(t + "/missing", t + "/dangling");
  ASSERT_TRUE(bus_.clean_topic("t"));
  // symlink_status is used so that a link left at the topic path would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(outside / "dir/inner"));
}

// The topic path itself is a link to a directory outside the bus. The clean fails with ENOTDIR or
// ELOOP, and neither removes the file behind the link nor creates producer.lock there.
TEST_F(BusTest, CleaningATopicDirectoryThatIsASymlinkRemovesNothingBehindIt) {
  TempDir outside;
  std::ofstream(outside / "precious") << "keep";
  fs::create_directories(dir_ / "bus");
  fs::create_directory_symlink(outside.path(), topic_dir("t"));
  auto refused = bus_.clean_topic("t");
  ASSERT_FALSE(refused);
  ASSERT_NE(io_error(refused.error()), nullptr);
  const int err = io_error(refused.error())->os_errno();
  EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << err;
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_FALSE(fs::exists(outside / "producer.lock"));
}

TEST_F(BusTest, CleaningReportsATopicDirectoryItCannotExamine) {
  fs::create_directories(dir_ / "bus");
  // Examining this path fails with ELOOP; a 300-character topic name fails with ENAMETOOLONG.
  fs::create_symlink("loop", topic_dir("loop"));  // a link to itself
  auto looped = bus_.clean_topic("loop");
  ASSERT_FALSE(looped);
  EXPECT_EQ(io_error(looped.error())->os_errno(), ELOOP);
  auto long_name = bus_.clean_topic(std::string(300, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(io_error(long_name.error())->os_errno(), ENAMETOOLONG);
  // Below a file: nothing there to clean.
  std::ofstream(dir_ / "bus/file") << "x";
  // The bus directory "bus/file" lies below a regular file, so no topic can exist there and the
  // clean succeeds.
  Bus nested = Bus::with_config("bus/file", small_bus_config(dir_.path()));
  EXPECT_TRUE(nested.clean_topic("t"));
}

TEST_F(BusTest, InvalidNamesAreRefusedEverywhereAndRemoveNothing) {
  ASSERT_TRUE(bus_.publish("t", view(bytes("a"))));
  // Empty, dot, dot-dot, a path ending in dot-dot and an absolute path are each refused by clean,
  // publish and subscribe alike, and the existing topic "t" survives every attempt.
  for (std::string_view topic : {"", ".", "..", "t/..", "/tmp"}) {
    auto cleaned = bus_.clean_topic(topic);
    ASSERT_FALSE(cleaned) << topic;
    EXPECT_TRUE(is_io_text(cleaned.error(), "invalid topic name")) << topic;
    auto published = bus_.publish(topic, view(bytes("a")));
    ASSERT_FALSE(published) << topic;
    EXPECT_TRUE(is_io_text(published.error(), "invalid topic name")) << topic;
    auto subscribed = bus_.subscribe_timeout(topic, Duration{5, 0});
    ASSERT_FALSE(subscribed) << topic;
    EXPECT_TRUE(is_io_text(subscribed.error(), "invalid topic name")) << topic;
  }
  EXPECT_TRUE(fs::exists(topic_dir("t") + "/ring.mmap"));

  // A bus name may nest directories (see team/bus below) but may not be absolute or contain "." or
  // ".." parts; take_publisher is refused as well, though its error text is not checked.
  for (std::string_view name : {"..", "/abs", "a/../b", "."}) {
    Bus bad = Bus::with_config(std::string(name), small_bus_config(dir_.path()));
    auto cleaned = bad.clean_topic("t");
    ASSERT_FALSE(cleaned) << name;
    EXPECT_TRUE(is_io_text(cleaned.error(), "invalid bus name")) << name;
    auto published = bad.publish("t", view(bytes("a")));
    ASSERT_FALSE(published) << name;
    EXPECT_TRUE(is_io_text(published.error(), "invalid bus name")) << name;
    auto taken = bad.take_publisher("t");
    ASSERT_FALSE(taken) << name;
    auto subscribed = bad.subscribe_from_timeout("t", 0, Duration{5, 0});
    ASSERT_FALSE(subscribed) << name;
    EXPECT_TRUE(is_io_text(subscribed.error(), "invalid bus name")) << name;
  }
  EXPECT_TRUE(fs::exists(topic_dir("t") + "/ring.mmap"));
}

TEST_F(BusTest, NulInTheBusNameMeetsThePathChecks) {
  // The explicit length keeps the NUL and the "b" after it in the name.
  Bus bad = Bus::with_config(std::string("a\0b", 3), small_bus_config(dir_.path()));
  auto published = bad.publish("t", view(bytes("a")));
  ASSERT_FALSE(published);
  EXPECT_TRUE(is_io_text(published.error(), "file name contained an unexpected NUL byte"));
  // Such a directory cannot exist, so there is nothing to clean and the call succeeds.
  EXPECT_TRUE(bad.clean_topic("t"));  // such a directory cannot exist
  // No publisher can ever appear there: the subscribe fails at once, as the publish did.
  auto subscribed = bad.subscribe_timeout("t", Duration{30, 0});
  ASSERT_FALSE(subscribed);
  EXPECT_TRUE(is_io_text(subscribed.error(), "file name contained an unexpected NUL byte"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// "team/bus" resolves to dir_/team/bus, and cleaning a topic removes only that topic's directory,
// not the bus directories above it.
TEST_F(BusTest, NestedBusNameAddressesANestedDirectory) {
  Bus nested = Bus::with_config("team/bus", small_bus_config(dir_.path()));
  ASSERT_TRUE(nested.publish("t", view(bytes("a"))));
  EXPECT_TRUE(fs::exists(dir_ / "team/bus/t/ring.mmap"));
  ASSERT_TRUE(nested.clean_topic("t"));
  EXPECT_TRUE(fs::exists(dir_ / "team/bus"));
}

// Counters shared by forked processes through an anonymous shared mapping.
class SharedCounters {
 public:
  // The mapping is shared and anonymous, so children forked after construction see the same
  // counters; placement new builds the atomics inside the mapping, and a failed mmap aborts the
  // process.
  SharedCounters() {
    void* map = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    counters_ = new (map) Counters();
  }
  // Copying is deleted so the mapping is unmapped exactly once.
  ~SharedCounters() { ::munmap(counters_, sizeof(Counters)); }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  // Marks one more holder and keeps the largest number seen at once.
  void enter() {
    // fetch_add returns the count before this holder, so adding 1 gives the count including it.
    const int now = counters_->holders.fetch_add(1) + 1;
    int most = counters_->most.load();
    // Raises most only while now exceeds it; a failed compare_exchange_weak reloads most, and the
    // loop tries again. For example, a second holder entering while one is inside sees now = 2 and
    // raises most from 1 to 2.
    while (now > most && !counters_->most.compare_exchange_weak(most, now)) {
    }
  }
  void leave() { counters_->holders.fetch_sub(1); }
  int most() const { return counters_->most.load(); }

 private:
  // Both counters start at zero; holders is the number of publishers alive now, and most is the
  // largest such number ever seen.
  struct Counters {
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
  };
  Counters* counters_;
};

// Processes keep creating publishers of a topic while another keeps cleaning
// it. A creator that opened the lock file just before a clean unlinked it, and
// locks it once the clean lets go, must not publish beside one that created
// and locked the new lock file.
TEST(BusProcessesConcurrent, CleaningRacingWithCreationNeverYieldsTwoPublishers) {
  // Three processes create publishers while a fourth cleans the topic for 1.5 s each; most can
  // stay at 1 only if no two created publishers ever overlapped.
  TempDir dir;
  SharedCounters publishers;
  constexpr auto kRunFor = 1500ms;
  auto create_repeatedly = [&] {
    const Bus bus = Bus::with_config("bus", small_bus_config(dir.path()));
    const auto end = std::chrono::steady_clock::now() + kRunFor;
    while (std::chrono::steady_clock::now() < end) {
      // Refused while another holds the topic, or when a clean takes the
      // directory away in the middle: both are fine, only two at once is not.
      auto publisher = Publisher::create("t", bus.topic_config());
      if (!publisher) continue;
      publishers.enter();
      // Keeps the publisher alive briefly so that a second holder, if one appeared, would overlap
      // it; leave runs before the publisher is destroyed at the end of the iteration.
      std::this_thread::sleep_for(100us);
      publishers.leave();
    }
    return 0;
  };
  auto clean_repeatedly = [&] {
    Bus bus = Bus::with_config("bus", small_bus_config(dir.path()));
    const auto end = std::chrono::steady_clock::now() + kRunFor;
    while (std::chrono::steady_clock::now() < end) (void)bus.clean_topic("t");
    return 0;
  };
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) children.push_back(std::make_unique<Child>(create_repeatedly));
  children.push_back(std::make_unique<Child>(clean_repeatedly));
  // Each child must exit with 0 within 30 s.
  for (auto& child : children) EXPECT_EQ(child->wait(30s), 0);
  EXPECT_EQ(publishers.most(), 1);
}

}  // namespace
}  // namespace qorva
