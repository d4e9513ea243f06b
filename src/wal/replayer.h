// Replay of a topic's log from a cursor, for subscribers: a listing of the
// segment files, and a replayer of their records from the cursor on. It only
// reads (no lock, no repair) and works beside a live publisher that appends
// to, rotates or deletes the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io_error.h"
#include "wal/segment_reader.h"
#include "wal/wal_error.h"

namespace qorva::wal {

class WalReplayer;

// The segment files found in <topic dir>/wal, by the first cursor in their
// names. A plain value; the files may change after it was made.
class SegmentListing {
 public:
  // Lists the directory once. A missing directory is an empty listing; other
  // listing failures are returned.
  static std::expected<SegmentListing, IoError> open(const std::string& topic_dir);

  bool has_segments() const { return !segment_paths_.empty(); }
  const std::map<std::uint64_t, std::string>& segment_paths() const { return segment_paths_; }
  // The newest segment file listed; none when there is none.
  const std::string* newest_segment() const { return has_segments() ? &segment_paths_.rbegin()->second : nullptr; }

  // A replayer from `cursor`: the segment that holds it and every later one.
  // An empty listing gives a replayer that ends at once (until a refresh
  // finds segments). Error: CursorTooOld when `cursor` is below the oldest
  // segment's first cursor.
  std::expected<WalReplayer, WalError> read_from(std::uint64_t cursor) const;

 private:
  std::string topic_dir_;
  std::map<std::uint64_t, std::string> segment_paths_;
};

// Yields the records of its segments in order, skipping those below the start
// cursor. Each record must carry the cursor after the one before it: a hole in
// the numbering is an error, never passed over. At most one segment file is
// open at a time, read up to the length it had when it was opened. Move-only;
// one thread at a time.
//
// Its states, by the fields that hold them:
//
//   reading     `current_` is open; records come from it, up to its length
//               at opening.
//   between     no `current_`: the next call opens segments_[next_index_],
//               at `resume_offset_` when refresh() set one.
//   at the end  no `current_` and every segment read: next() gives End
//               until refresh() adds newer segments or, when `stop_` says
//               the newest one may go on, reopens it where it stopped.
//   holding     `held_`: a record found past a hole, given by the call after
//               the one that reported the hole.
//
// Across them, `expected_` is the cursor the next record must carry (none
// right after a read error, which already told of the records it stops), and
// records below `from_cursor_` are passed over.
class WalReplayer {
 public:
  // The end of what the files held when they were last listed (refresh()).
  struct End {};
  // The log's live end: a record or a header cut where the publisher is
  // writing, in the last segment known or in a file that has grown since it
  // was opened. It is complete once the publisher's flush lands; refresh()
  // then reads on from it.
  struct LiveEnd {};
  // What one call gives: a record; an end; or an error, a WalError::Reader
  // (the segment it came from is then left, and the next call goes on with
  // the following one) or a WalError::RecordsMissing when the next record is
  // not the expected cursor (that record comes on the next call).
  using Next = std::variant<Record, End, LiveEnd, WalError>;

  Next next();

  // next() on a log that is still being written: at an end, the files are
  // listed again and the last segment read on (refresh()), and next() is
  // tried once more, unless they were listed since the last end this gave.
  // So a caller that polls (next_live() until an end, a pause, again) lists
  // the directory once per poll. A failed listing is a WalError::Io.
  Next next_live() {
    Next item = next();
    if (is_end(item)) read_on_at_end(item);
    return item;
  }

  // Passes over every record below `cursor`, which the caller got elsewhere.
  void skip_to(std::uint64_t cursor);

  // Catches up with a live log after the end or the live end: the last
  // segment known is read on from where it stopped (up to its new length),
  // and segments newer than every known one are added from a fresh listing
  // of <topic dir>/wal. Error: Io when the listing fails (nothing changes).
  std::expected<void, WalError> refresh();

  // The directory it reads the log of, as given to SegmentListing::open.
  const std::string& topic_dir() const { return topic_dir_; }
  // The newest segment file known to the replayer; none while it knows none.
  const std::string* newest_segment() const { return segments_.empty() ? nullptr : &segments_.back().path; }

 private:
  friend class SegmentListing;
  struct Segment {
    std::uint64_t first_cursor;
    std::string path;
  };
  // Where reading of a segment ended, and whether it may go on there.
  struct Stop {
    std::size_t index;
    std::uint64_t offset;
    bool resumable;
  };

  WalReplayer(std::string topic_dir, std::vector<Segment> segments, std::uint64_t from_cursor)
      : topic_dir_(std::move(topic_dir)),
        segments_(std::move(segments)),
        from_cursor_(from_cursor),
        expected_(from_cursor) {}
  Next fail(const SegmentReadError& error, std::uint64_t offset, bool grew);
  static bool is_end(const Next& item) {
    return std::holds_alternative<End>(item) || std::holds_alternative<LiveEnd>(item);
  }
  // next_live() after next() gave `item`, an end.
  void read_on_at_end(Next& item);
  // The record held past a hole, unless passed over since, else the next one
  // stored; whatever its cursor.
  Next held_or_stored();
  // The next record at or above from_cursor_, whatever its cursor.
  Next next_stored();

  std::string topic_dir_;  // where refresh() lists the log
  std::vector<Segment> segments_;
  std::optional<SegmentReader> current_;
  std::size_t next_index_ = 0;
  std::uint64_t from_cursor_;
  std::optional<std::uint64_t> expected_;
  std::optional<Record> held_;
  std::optional<Stop> stop_;
  std::optional<std::uint64_t> resume_offset_;
  // next_live() listed the files since the last end it gave.
  bool refreshed_ = false;
};

}  // namespace qorva::wal
