// The flusher of SyncMode::Periodic, seen through the log it serves: records
// become durable within an interval, a slow sync holds back no write-out,
// and a failed write-out or sync ends it and every later append.
#include "wal/flusher.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/peers.h"
#include "support/wal_fault_file.h"
#include "support/wal_log.h"
#include "support/wal_test_util.h"
#include "sys.h"
#include "wal/posix_file.h"
#include "wal/wal.h"

namespace qorva::wal {
namespace {

// The log tests' helpers (support/wal_log.h, support/wal_test_util.h).
using namespace testing;

TEST(FlusherConcurrent, IdleActiveSegmentIsSyncedEveryInterval) {
  testing::TempDir topic;
  {
    Wal wal = open_wal(topic.path());
    append_range(wal, 0, 1);
  }
  Wal wal = open_wal(topic.path());  // continued: a fresh active segment
  EXPECT_TRUE(eventually([&] { return wal.stats().flushes_total >= 5; }));
  EXPECT_EQ(WalPeer::durable_cursor(wal), wal.pending_cursor());
}

// A segment file whose sync returns at once: the only sleeps of a process
// that logs through it are its threads' own waits.
class UnsyncedFile : public WritableFile {
 public:
  explicit UnsyncedFile(UniqueFd fd) : file_(posix_writable_file(std::move(fd))) {}
  std::expected<std::size_t, IoError> write(std::span<const std::span<const std::byte>> parts) override {
    return file_->write(parts);
  }
  std::expected<void, IoError> truncate(std::uint64_t len) override { return file_->truncate(len); }
  std::expected<void, IoError> sync() override { return {}; }

 private:
  std::unique_ptr<WritableFile> file_;
};

std::uint64_t voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

// An idle log still syncs every interval, but wakes once per pass for it, not
// once in each thread: counted in a child process whose main thread sleeps
// throughout, as the voluntary context switches of all its threads against
// the syncs. Besides the passes: the main thread's sleep and the write-out
// thread's looks for appends, a few a second.
TEST(FlusherConcurrent, IdleLogWakesOncePerPass) {
  testing::TempDir topic;
  const testing_support::ChildEnd end = testing_support::run_in_child([&] {
    auto wal = Wal::open(topic.path(), config_with(SyncMode::Periodic),
                         [](UniqueFd fd) { return std::make_unique<UnsyncedFile>(std::move(fd)); });
    if (!wal || !wal->append(0, 0, payload_for(0))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the idle passes
    const std::uint64_t switches_before = voluntary_switches();
    const std::uint64_t syncs_before = wal->stats().flushes_total;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t switches = voluntary_switches() - switches_before;
    const std::uint64_t syncs = wal->stats().flushes_total - syncs_before;
    std::fprintf(stderr, "%llu voluntary context switches for %llu syncs\n", static_cast<unsigned long long>(switches),
                 static_cast<unsigned long long>(syncs));
    if (syncs < 20) return 2;  // a loaded machine delays passes, but not that many
    return switches <= syncs + syncs / 4 + 15 ? 0 : 3;
  });
  EXPECT_EQ(end, testing_support::ChildEnd::exited(0));
}

TEST(FlusherConcurrent, NoActiveSegmentMeansNoSync) {
  testing::TempDir topic;
  Wal wal = open_wal(topic.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wal.stats().flushes_total, 0u);
  EXPECT_EQ(WalPeer::durable_cursor(wal), 0u);
}

TEST(FlusherConcurrent, AppendsBecomeDurableWithinAnInterval) {
  testing::TempDir topic;
  Wal wal = open_wal(topic.path());
  append_range(wal, 0, 3);
  EXPECT_TRUE(eventually([&] { return WalPeer::durable_cursor(wal) == 3; }, std::chrono::seconds(2)));
  EXPECT_EQ(file_size(topic / ("wal/" + seg_name(0))), segment_bytes(0, 3));
}

// While a log is idle its passes run on the sync thread; the first appends
// after an idle spell are written out and synced all the same, and so are
// those of every later spell.
TEST(FlusherConcurrent, AppendsAfterAnIdleSpellBecomeDurable) {
  testing::TempDir topic;
  Wal wal = open_wal(topic.path());
  std::uint64_t cursor = 0;
  for (int spell = 0; spell < 3; ++spell) {
    append_range(wal, cursor, cursor + 2);
    cursor += 2;
    ASSERT_TRUE(eventually([&] { return WalPeer::durable_cursor(wal) == cursor; }, std::chrono::seconds(2))) << spell;
    EXPECT_EQ(file_size(topic / ("wal/" + seg_name(0))), segment_bytes(0, cursor));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past a few looks for appends
  }
}

TEST(FlusherConcurrent, DurableCursorNeverPassesPendingUnderLoad) {
  testing::TempDir topic;
  Wal wal = open_wal(topic.path(), config_with(SyncMode::Periodic, 64 << 10));
  std::uint64_t last_durable = 0;
  for (std::uint64_t c = 0; c < 20000; ++c) {
    ASSERT_TRUE(wal.append(c, 0, payload_for(c)));
    WalStats s = wal.stats();
    ASSERT_LE(s.durable_cursor, s.pending_cursor);
    ASSERT_GE(s.durable_cursor, last_durable);
    last_durable = s.durable_cursor;
  }
  EXPECT_TRUE(eventually([&] { return WalPeer::durable_cursor(wal) == 20000; }));
}

// Lowers RLIMIT_NOFILE and takes every descriptor left under it, so that
// no call can get one until the shortage is destroyed.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 64);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    while (true) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      held_.push_back(std::move(fd));
    }
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorShortage() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
};

// The flusher syncs through the segment's own descriptor, so descriptors
// running out for ten intervals and more costs it nothing.
TEST(FlusherConcurrent, ADescriptorShortageLeavesTheFlusherSyncing) {
  testing::TempDir topic;
  Wal wal = open_wal(topic.path());
  append_range(wal, 0, 1);
  ASSERT_TRUE(eventually([&] { return WalPeer::durable_cursor(wal) == 1; }));
  bool synced_meanwhile = false;
  {
    DescriptorShortage shortage;
    const std::uint64_t before = wal.stats().flushes_total;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    synced_meanwhile = eventually([&] { return wal.stats().flushes_total >= before + 2; }, std::chrono::seconds(2));
  }
  EXPECT_TRUE(synced_meanwhile);
  auto appended = wal.append(1, 0, payload_for(1));
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_TRUE(eventually([&] { return WalPeer::durable_cursor(wal) == 2; }));
}

// Write failures come from a fault-injecting file in front of each segment
// file (wal_fault_file.h).

TEST(FlusherConcurrent, AFailedFlushKillsTheFlusherAndEveryLaterAppend) {
  for (const SyncFault& fault : kSyncFaults) {
    SCOPED_TRACE(fault.name);
    testing::TempDir topic;
    auto faults = FaultInjector::make();
    auto wal = Wal::open(topic.path(), config_with(SyncMode::Periodic), faults->maker());
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->append(0, 0, bytes_of("durable")));
    ASSERT_TRUE(eventually([&] { return WalPeer::durable_cursor(*wal) == 1; }));
    fault.inject(*faults, file_size(topic / ("wal/" + seg_name(0))));
    std::uint64_t cursor = 1;
    std::optional<WalError> refused;
    for (int i = 0; i < 200 && !refused; ++i) {
      if (auto r = wal->append(cursor, 0, bytes_of("x")); r) {
        ++cursor;  // buffered; the flusher will fail to make it durable
      } else {
        refused = r.error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "WAL flusher thread died; further appends would silently lose durability");
    faults->heal();
    for (std::size_t size : {0u, 1u, 100000u}) {
      auto r = wal->append(cursor, 0, Bytes(size));
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::holds_alternative<WalError::FlusherDied>(r.error().value)) << r.error().message();
    }
    WalStats s = wal->stats();
    EXPECT_EQ(s.durable_cursor, 1u);
    EXPECT_EQ(s.pending_cursor, cursor);
  }  // and the teardown still finishes
}

// A reader catching up from the files waits about a second for a record
// the log is about to hold. A sync slower than that (a busy disk) must not
// hold back the write-outs: records reach the file within an interval or
// so while the sync goes on, and the durable cursor keeps to what each
// finished sync covered.
TEST(FlusherConcurrent, WriteOutsGoOnDuringASlowSync) {
  testing::TempDir topic;
  auto faults = FaultInjector::make();
  auto wal = Wal::open(topic.path(), config_with(SyncMode::Periodic), faults->maker());
  ASSERT_TRUE(wal);
  append_range(*wal, 0, 1);
  ASSERT_TRUE(eventually([&] { return WalPeer::durable_cursor(*wal) == 1; }));
  faults->slow_syncs(std::chrono::milliseconds(1500));
  ASSERT_TRUE(eventually([&] { return faults->slow_syncs_begun() == 1; }));  // covers record 0 only

  append_range(*wal, 1, 4);
  const std::string segment = topic / ("wal/" + seg_name(0));
  ASSERT_TRUE(eventually([&] { return file_size(segment) == segment_bytes(0, 4) || faults->slow_syncs_ended() > 0; }));
  const std::uint64_t durable = WalPeer::durable_cursor(*wal);
  ASSERT_EQ(faults->slow_syncs_ended(), 0) << "the records were written out only after the slow sync";
  EXPECT_EQ(durable, 1u);
  expect_contiguous(all_records(topic / "wal"), 0, 4);

  // The next sync, which covers all four, is slow too: the one that ended
  // still counts for record 0 alone.
  faults->slow_syncs(std::chrono::milliseconds(300));
  ASSERT_TRUE(eventually([&] { return faults->slow_syncs_ended() == 1; }));
  EXPECT_EQ(WalPeer::durable_cursor(*wal), 1u);
  faults->heal();
  EXPECT_TRUE(eventually([&] { return WalPeer::durable_cursor(*wal) == 4; }));
}

}  // namespace
}  // namespace qorva::wal
