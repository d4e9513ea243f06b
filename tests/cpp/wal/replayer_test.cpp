/*
 * Tests that replaying a topic's write-ahead log gives the same results as the reference segments
 * the support helpers write. The tests build segment files by hand, then open a SegmentListing and
 * call read_from to get a WalReplayer. They pull items with next(), which gives a Record, a
 * WalError, a LiveEnd or an End, and turn each item into a Step so the tests can compare it. They
 * cover picking the start segment, stopping at damage, holes and vanished files, short reads at
 * the live end, refresh() and next_live(), and a reader that follows a Wal while another thread
 * writes to it.
 */
#include "wal/replayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wal_test_util.h"
#include "wal/record.h"
#include "wal/wal.h"

namespace qorva::wal {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::payload_for;
using testing::reference_record;
using testing::reference_segment;
using testing::seg_name;
using testing::write_file;

// The outcome of one next() call, flattened for comparison.
struct Step {
  // Set only for a Record, so a loop can run `while (s.cursor)` to tell records apart from every
  // other kind of item.
  std::optional<std::uint64_t> cursor;  // a record
  std::optional<std::string> error;     // an error's message
  // True only for LiveEnd; a plain End leaves every field empty and this one false.
  bool live_end = false;
  std::optional<WalError> failure;  // the error itself
};

// Maps one next() item to a Step; for each record it also checks that the payload is the one
// payload_for made for that cursor, so any mix-up between records fails the test.
Step step(WalReplayer& replayer) {
  auto item = replayer.next();
  if (std::holds_alternative<WalReplayer::LiveEnd>(item)) return {std::nullopt, std::nullopt, true, std::nullopt};
  if (auto* error = std::get_if<WalError>(&item)) return {std::nullopt, error->message(), false, *error};
  auto* record = std::get_if<Record>(&item);
  // Reached for End, which carries nothing, so the Step keeps its defaults.
  if (record == nullptr) return {};
  EXPECT_EQ(record->payload, payload_for(record->cursor)) << record->cursor;
  return {record->cursor, std::nullopt, false, std::nullopt};
}

// Calls next() again, so a test calls it twice to check that the end repeats.
bool at_end(WalReplayer& replayer) { return std::holds_alternative<WalReplayer::End>(replayer.next()); }

// Cursors yielded until the first error or end; `stop` gets what ended them.
std::vector<std::uint64_t> drain(WalReplayer& replayer, Step* stop = nullptr) {
  std::vector<std::uint64_t> out;
  Step s = step(replayer);
  // Stops at the first Step without a cursor, so the error, LiveEnd or End that ended the run is
  // the one handed back through `stop`.
  for (; s.cursor; s = step(replayer)) out.push_back(*s.cursor);
  if (stop != nullptr) *stop = s;
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  // Half-open range: range(2, 6) is {2, 3, 4, 5}, and range(250, 250) is empty.
  for (std::uint64_t c = from; c < to; ++c) out.push_back(c);
  return out;
}

class WalReplay : public ::testing::Test {
 protected:
  std::string wal_dir() const { return topic_ / "wal"; }
  // The file is named after its first cursor, and its records are first .. first+count-1.
  void put_segment(std::uint64_t first, std::uint64_t count) {
    std::filesystem::create_directories(wal_dir());
    write_file(wal_dir() + "/" + seg_name(first), reference_segment(first, count));
  }
  WalReplayer replay_from(std::uint64_t cursor) {
    auto listing = SegmentListing::open(topic_.path());
    EXPECT_TRUE(listing);
    auto replayer = listing->read_from(cursor);
    // EXPECT, not ASSERT, so the helper can still return a replayer and the caller keeps going
    // after a failure.
    EXPECT_TRUE(replayer) << replayer.error().message();
    return std::move(*replayer);
  }
  testing::TempDir topic_;
};

TEST_F(WalReplay, MissingDirectoryIsAnEmptyListingThatEndsAtOnce) {
  auto listing = SegmentListing::open(topic_.path());
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->has_segments());
  // ~0ull is the largest cursor; even that gives an End at once when there are no segments.
  for (std::uint64_t cursor : {0ull, 5ull, ~0ull}) {
    auto replayer = listing->read_from(cursor);
    ASSERT_TRUE(replayer);
    EXPECT_TRUE(at_end(*replayer));
    EXPECT_TRUE(at_end(*replayer));
  }
}

TEST_F(WalReplay, ListingFailureOtherThanMissingIsReturned) {
  // The path where the wal directory should be is a file, so listing fails with ENOTDIR and not
  // with a missing-directory result.
  write_file(topic_ / "wal", bytes_of("a file, not a directory"));
  auto listing = SegmentListing::open(topic_.path());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().os_errno(), ENOTDIR);
}

TEST_F(WalReplay, StartsInTheSegmentHoldingTheCursor) {
  // Segments cover 0-99, 100-199 and 200-249. A cursor in the middle of a segment starts inside
  // it, and one at 250 or beyond gives no records and is not an error.
  put_segment(0, 100);
  put_segment(100, 100);
  put_segment(200, 50);
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> cursors;
  };
  const Case cases[] = {
      {0, range(0, 250)}, {99, range(99, 250)}, {100, range(100, 250)}, {150, range(150, 250)}, {249, {249}},
      {250, {}},          {1000, {}},
  };
  for (const auto& c : cases) {
    WalReplayer replayer = replay_from(c.from);
    EXPECT_EQ(drain(replayer), c.cursors) << c.from;
    EXPECT_TRUE(at_end(replayer)) << c.from;
  }
}

TEST_F(WalReplay, CursorBelowTheOldestSegmentIsTooOld) {
  put_segment(100, 3);
  auto listing = SegmentListing::open(topic_.path());
  ASSERT_TRUE(listing);
  // Cursor 5 comes before segment 100, the oldest, so read_from itself fails and reports both
  // numbers.
  auto replayer = listing->read_from(5);
  ASSERT_FALSE(replayer);
  auto* too_old = std::get_if<WalError::CursorTooOld>(&replayer.error().value);
  ASSERT_NE(too_old, nullptr);
  EXPECT_EQ(too_old->cursor, 5u);
  EXPECT_EQ(too_old->oldest, 100u);
  EXPECT_EQ(replayer.error().message(), "cursor 5 is older than the oldest in-WAL slot (100)");
}

TEST_F(WalReplay, IndexesOnlySegmentNames) {
  std::filesystem::create_directories(wal_dir());
  // None of these names parses as a plain segment number. The 21-digit one does not fit in 64
  // bits, and "3.seg.tmp" has a suffix after .seg.
  for (const char* name : {"notes.txt", ".seg", "+.seg", "-5.seg", "12a.seg", "999999999999999999999.seg", "3.seg.tmp"})
    write_file(wal_dir() + "/" + name, reference_segment(3, 1));
  // A leading plus sign is accepted, and the path is kept exactly as it was listed.
  write_file(wal_dir() + "/+7.seg", reference_segment(7, 1));
  std::filesystem::create_directories(wal_dir() + "/9.seg");  // the kind is not looked at
  auto listing = SegmentListing::open(topic_.path());
  ASSERT_TRUE(listing);
  std::vector<std::uint64_t> keys;
  for (const auto& [key, path] : listing->segment_paths()) keys.push_back(key);
  // The directory named 9.seg is indexed too, which shows that only the name counts.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(listing->segment_paths().at(7), wal_dir() + "/+7.seg");
}

TEST_F(WalReplay, ChecksumErrorEndsOnlyItsSegment) {
  put_segment(0, 10);
  put_segment(10, 5);
  Bytes seg = reference_segment(0, 10);
  // Damage record 6's payload.
  std::size_t at = kHeaderLen;
  // Starts after the segment header and adds each record's payload plus framing for records 0-5,
  // which lands on the first byte of record 6.
  for (std::uint64_t c = 0; c < 6; ++c) at += payload_for(c).size() + kRecordFramingLen;
  seg[at + 25] ^= std::byte{4};
  write_file(wal_dir() + "/" + seg_name(0), seg);

  WalReplayer replayer = replay_from(2);
  // Records 7-9 in the damaged segment are never given; after the error, replay goes on at segment
  // 10.
  EXPECT_EQ(drain(replayer), range(2, 6));  // drain stopped at the error
  EXPECT_EQ(drain(replayer), range(10, 15));
  EXPECT_TRUE(at_end(replayer));
}

// Records missing between two that are intact (a segment cut short, or one
// gone from the middle): the replay stops at the hole with an error naming it,
// once, and goes on with the record found after it.
TEST_F(WalReplay, HoleInTheNumberingIsAnErrorNotPassedOver) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // (first cursor, records)
    std::uint64_t from;
    std::vector<std::uint64_t> before;
    WalError::RecordsMissing hole;
    std::string error;
    std::vector<std::uint64_t> after;
  };
  // In each case `before` runs up to the hole, `hole` is (expected, found), and `after` starts at
  // the first record after the hole.
  const Case cases[] = {
      {"older segment cut short",
       {{0, 50}, {100, 100}, {200, 100}},
       0,
       range(0, 50),
       {50, 100},
       "I/O error: log record 100 found where 50 was expected",
       range(100, 300)},
      {"start inside the cut segment",
       {{0, 50}, {100, 10}},
       30,
       range(30, 50),
       {50, 100},
       "I/O error: log record 100 found where 50 was expected",
       range(100, 110)},
      {"segment gone from the middle",
       {{0, 10}, {20, 10}},
       5,
       range(5, 10),
       {10, 20},
       "I/O error: log record 20 found where 10 was expected",
       range(20, 30)},
      {"start in the hole",
       {{0, 10}, {20, 10}},
       12,
       {},
       {12, 20},
       "I/O error: log record 20 found where 12 was expected",
       range(20, 30)},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty wal directory so that no segments carry over from the case
    // before.
    std::filesystem::remove_all(wal_dir());
    for (auto [first, count] : c.segments) put_segment(first, count);
    WalReplayer replayer = replay_from(c.from);
    std::vector<std::uint64_t> before;
    Step s = step(replayer);
    for (; s.cursor; s = step(replayer)) before.push_back(*s.cursor);
    EXPECT_EQ(before, c.before) << c.name;
    const auto* hole = s.failure ? std::get_if<WalError::RecordsMissing>(&s.failure->value) : nullptr;
    ASSERT_NE(hole, nullptr) << c.name;
    EXPECT_EQ(hole->expected, c.hole.expected) << c.name;
    EXPECT_EQ(hole->found, c.hole.found) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(drain(replayer), c.after) << c.name;
    EXPECT_TRUE(at_end(replayer)) << c.name;
  }
}

TEST_F(WalReplay, ReportsTheErrorOnce) {
  put_segment(0, 3);
  put_segment(3, 3);
  Bytes seg = reference_segment(0, 3);
  // Flips a bit inside record 0, so the very first next() gives a CRC error and not a record.
  seg[kHeaderLen + 30] ^= std::byte{1};
  write_file(wal_dir() + "/" + seg_name(0), seg);
  WalReplayer replayer = replay_from(0);
  Step first = step(replayer);
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(first.error->starts_with("segment reader: CRC mismatch at offset 32:")) << *first.error;
  EXPECT_FALSE(first.live_end);
  // A caller passing over what it got elsewhere meanwhile gets no second
  // error for the same hole.
  replayer.skip_to(1);
  EXPECT_EQ(drain(replayer), range(3, 6));
}

TEST_F(WalReplay, VanishedSegmentIsOneErrorThenTheNextSegment) {
  put_segment(0, 4);
  put_segment(4, 4);
  WalReplayer replayer = replay_from(1);
  // Removed after read_from chose it, so the first read fails with the OS "not found" error;
  // records 1-3 are lost and replay goes on at 4.
  std::filesystem::remove(wal_dir() + "/" + seg_name(0));
  Step first = step(replayer);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(*first.error, "segment reader: I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(drain(replayer), range(4, 8));
}

TEST_F(WalReplay, IncompleteLastRecordIsAShortReadAtTheLiveEnd) {
  put_segment(0, 3);
  Bytes seg = reference_segment(0, 4);
  const std::size_t full = seg.size();
  // Cutting 5 bytes from a four-record segment leaves records 0-2 whole and record 3 incomplete.
  seg.resize(full - 5);
  write_file(wal_dir() + "/" + seg_name(0), seg);
  WalReplayer replayer = replay_from(0);
  Step stop;
  EXPECT_EQ(drain(replayer, &stop), range(0, 3));
  EXPECT_TRUE(stop.live_end);
  // After LiveEnd, next() gives End, the same as after an error.
  EXPECT_TRUE(at_end(replayer));  // the end, as after any error

  // The publisher's write lands; refresh reads on from the incomplete record.
  write_file(wal_dir() + "/" + seg_name(0), reference_segment(0, 5));
  // Refresh picks up the file's new length and starts again at the incomplete record 3, without
  // skipping it or giving it twice.
  ASSERT_TRUE(replayer.refresh());
  EXPECT_EQ(drain(replayer), range(3, 5));
  EXPECT_TRUE(at_end(replayer));
}

TEST_F(WalReplay, ShortReadInASealedUnchangedSegmentIsNotTheLiveEnd) {
  Bytes torn = reference_segment(0, 3);
  // Two bytes cut from record 2. A newer segment exists, so this short read counts as damage and
  // not as the writer still being busy.
  torn.resize(torn.size() - 2);
  std::filesystem::create_directories(wal_dir());
  write_file(wal_dir() + "/" + seg_name(0), torn);
  put_segment(3, 2);
  WalReplayer replayer = replay_from(0);
  Step stop;
  EXPECT_EQ(drain(replayer, &stop), range(0, 2));
  EXPECT_FALSE(stop.live_end);
  EXPECT_TRUE(stop.error);
  EXPECT_EQ(drain(replayer), range(3, 5));
}

TEST_F(WalReplay, ReadsNoFurtherThanAtOpeningUntilRefreshed) {
  put_segment(0, 3);
  WalReplayer replayer = replay_from(0);
  EXPECT_EQ(step(replayer).cursor, 0u);
  // The segment grows and a new one appears after read_from; neither is seen until refresh().
  write_file(wal_dir() + "/" + seg_name(0), reference_segment(0, 6));  // grown while open
  put_segment(6, 2);                                                   // created after read_from
  EXPECT_EQ(drain(replayer), range(1, 3));
  EXPECT_TRUE(at_end(replayer));
  ASSERT_TRUE(replayer.refresh());
  EXPECT_EQ(drain(replayer), range(3, 8));
  // A second refresh with nothing new leaves the replayer at End.
  ASSERT_TRUE(replayer.refresh());  // nothing new
  EXPECT_TRUE(at_end(replayer));
}

TEST_F(WalReplay, NewestSegmentWithoutAWholeHeaderIsTheLiveEnd) {
  put_segment(0, 2);
  Bytes header = testing::reference_header(2);
  // A zero-length newest file counts as a segment still being made, so it gives LiveEnd and not an
  // error.
  header.resize(0);  // created, header not yet written
  write_file(wal_dir() + "/" + seg_name(2), header);
  WalReplayer replayer = replay_from(0);
  Step stop;
  EXPECT_EQ(drain(replayer, &stop), range(0, 2));
  EXPECT_TRUE(stop.live_end);
  put_segment(2, 3);
  ASSERT_TRUE(replayer.refresh());
  EXPECT_EQ(drain(replayer), range(2, 5));
}

// next_live() reads on past an end by listing the files again, once for each
// end it gives: an end met right after records a listing brought is given
// without a listing, and the next call lists again.
TEST_F(WalReplay, NextLiveListsTheFilesAgainOncePerEnd) {
  // Returns the cursor of a Record item and nothing for any other kind of item.
  auto cursor_of = [](const WalReplayer::Next& item) -> std::optional<std::uint64_t> {
    if (auto* record = std::get_if<Record>(&item)) return record->cursor;
    return std::nullopt;
  };
  put_segment(0, 2);
  WalReplayer replayer = replay_from(0);
  EXPECT_EQ(cursor_of(replayer.next_live()), 0u);
  EXPECT_EQ(cursor_of(replayer.next_live()), 1u);
  // Runs out of records, lists the files again, finds nothing new and gives End.
  EXPECT_TRUE(std::holds_alternative<WalReplayer::End>(replayer.next_live()));  // listed, nothing new

  write_file(wal_dir() + "/" + seg_name(0), reference_segment(0, 4));  // grown
  put_segment(4, 2);                                                   // created
  for (std::uint64_t c = 2; c < 6; ++c) EXPECT_EQ(cursor_of(replayer.next_live()), c);
  put_segment(6, 1);
  // Records 2-5 came from a new listing, so this End is given without listing again, and segment 6
  // is not seen yet.
  EXPECT_TRUE(std::holds_alternative<WalReplayer::End>(replayer.next_live()));  // not listed since 2 came
  // The next call after an End lists again and finds segment 6.
  EXPECT_EQ(cursor_of(replayer.next_live()), 6u);

  EXPECT_TRUE(std::holds_alternative<WalReplayer::End>(replayer.next_live()));
  std::filesystem::remove_all(wal_dir());
  // The wal path turns into a file, so the next listing fails and next_live gives the OS error as
  // an Io error.
  write_file(wal_dir(), bytes_of("a file, not a directory"));
  auto failed = replayer.next_live();
  auto* error = std::get_if<WalError>(&failed);
  ASSERT_NE(error, nullptr);
  const auto* io = std::get_if<WalError::Io>(&error->value);
  ASSERT_NE(io, nullptr) << error->message();
  EXPECT_EQ(io->error.os_errno(), ENOTDIR);
}

TEST_F(WalReplay, FollowsALogAcrossSegmentBoundaries) {
  {
    WalConfig config;
    // A small segment limit makes 500 records rotate across more than 20 segments. Because the
    // scope closes the Wal, every record is in the files before replay starts.
    config.max_segment_bytes = 700;
    config.sync_mode = SyncMode::Off;
    auto wal = Wal::open(topic_.path(), config);
    ASSERT_TRUE(wal);
    for (std::uint64_t c = 0; c < 500; ++c) ASSERT_TRUE(wal->append(c, wal->timestamp_now(), payload_for(c)));
    ASSERT_GT(wal->stats().segments, 20u);
  }
  for (std::uint64_t from : {0u, 137u, 499u}) {
    WalReplayer replayer = replay_from(from);
    EXPECT_EQ(drain(replayer), range(from, 500)) << from;
  }
}

// A log appended to by a live Wal in another thread, replayed from its start:
// every record arrives once, in order, through rotations, live-end short
// reads and refreshes.
TEST(WalReplayConcurrent, FollowsAGrowingLog) {
  testing::TempDir topic;
  WalConfig config;
  // A 16 KiB segment limit makes the writer rotate many times while the reader follows it.
  config.max_segment_bytes = 16 << 10;
  auto wal = Wal::open(topic.path(), config);
  ASSERT_TRUE(wal);
  constexpr std::uint64_t kRecords = 20000;
  std::thread writer([&] {
    for (std::uint64_t c = 0; c < kRecords; ++c) {
      // Payload sizes cycle through 0-299 bytes, so record ends fall at many different offsets and
      // the reader meets short reads at the live end.
      ASSERT_TRUE(wal->append(c, 0, payload_for(c, c % 300)));
      if (c % 64 == 0) std::this_thread::yield();
    }
  });

  auto listing = SegmentListing::open(topic.path());
  ASSERT_TRUE(listing);
  auto replayer = listing->read_from(0);
  ASSERT_TRUE(replayer);
  std::uint64_t expect = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (expect < kRecords && std::chrono::steady_clock::now() < give_up) {
    auto item = replayer->next();
    if (auto* record = std::get_if<Record>(&item)) {
      ASSERT_EQ(record->cursor, expect);
      ASSERT_EQ(record->payload, payload_for(expect, expect % 300));
      ++expect;
      continue;
    }
    if (auto* error = std::get_if<WalError>(&item)) FAIL() << error->message();
    // Any item that is not a record or an error is LiveEnd or End. The reader refreshes, sleeps
    // briefly and then retries, until every record has arrived or the 60 s deadline has passed.
    ASSERT_TRUE(replayer->refresh());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  EXPECT_EQ(expect, kRecords);
}

}  // namespace
}  // namespace qorva::wal
