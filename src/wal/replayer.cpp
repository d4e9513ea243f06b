#include "wal/replayer.h"

#include <algorithm>
#include <string>

#include "sys.h"
#include "wal/record.h"
#include "wal/segment_dir.h"

namespace qorva::wal {
namespace {

// A record or a header that ends at the file's end: what a reader meets at
// the end of a segment that is being written.
bool is_incomplete(const SegmentReadError& e) {
  return std::holds_alternative<SegmentReadError::ShortRead>(e.value) || truncated_header_size(e).has_value();
}

bool has_grown(SegmentReader& reader) {
  auto size = reader.file().size();
  return size && *size > reader.file_len();
}

}  // namespace

std::expected<SegmentListing, IoError> SegmentListing::open(const std::string& topic_dir) {
  SegmentListing listing;
  listing.topic_dir_ = topic_dir;
  auto files = list_segment_files(join_path(topic_dir, "wal"));
  if (!files) {
    if (files.error().kind() == IoKind::NotFound) return listing;
    return std::unexpected(files.error());
  }
  // A key listed twice (7.seg beside 0007.seg): the later entry wins.
  for (auto& f : *files) listing.segment_paths_[f.first_cursor] = std::move(f.path);
  return listing;
}

std::expected<WalReplayer, WalError> SegmentListing::read_from(std::uint64_t cursor) const {
  if (segment_paths_.empty()) return WalReplayer(topic_dir_, {}, cursor);
  const std::uint64_t oldest = segment_paths_.begin()->first;
  if (cursor < oldest) return std::unexpected(WalError{WalError::CursorTooOld{cursor, oldest}});
  std::vector<WalReplayer::Segment> segments;
  // The start segment has the greatest first cursor at or below `cursor`.
  for (auto it = std::prev(segment_paths_.upper_bound(cursor)); it != segment_paths_.end(); ++it)
    segments.push_back({it->first, it->second});
  return WalReplayer(topic_dir_, std::move(segments), cursor);
}

WalReplayer::Next WalReplayer::fail(const SegmentReadError& error, std::uint64_t offset, bool grew) {
  const bool last = next_index_ == segments_.size();
  const bool live_end = is_incomplete(error) && (last || grew);
  stop_ = Stop{next_index_ - 1, offset, live_end};
  if (live_end) return LiveEnd{};
  return WalError(error);
}

// Every path returns `item`, so that the result is built in place.
WalReplayer::Next WalReplayer::next() {
  Next item = held_or_stored();
  if (std::holds_alternative<WalError>(item)) {
    // A read error tells of the records it stops; the live end loses none.
    expected_.reset();
  } else if (auto* record = std::get_if<Record>(&item)) {
    const std::uint64_t cursor = record->cursor;
    if (expected_ && cursor != *expected_) {
      const std::uint64_t missing = *expected_;
      expected_.reset();
      held_ = std::move(*record);
      item = WalError{WalError::RecordsMissing{missing, cursor}};
    } else {
      expected_ = cursor + 1;
    }
  }
  return item;
}

void WalReplayer::read_on_at_end(Next& item) {
  if (!refreshed_) {
    if (auto more = refresh(); !more) {
      item = std::move(more.error());
      return;
    }
    refreshed_ = true;
    item = next();
    if (!is_end(item)) return;
  }
  refreshed_ = false;
}

WalReplayer::Next WalReplayer::held_or_stored() {
  if (held_) {
    Record record = std::move(*held_);
    held_.reset();
    if (record.cursor >= from_cursor_) return record;
  }
  return next_stored();
}

void WalReplayer::skip_to(std::uint64_t cursor) {
  from_cursor_ = std::max(from_cursor_, cursor);
  // Right after a read error the hole is reported already: no second error.
  if (expected_) expected_ = std::max(*expected_, cursor);
}

WalReplayer::Next WalReplayer::next_stored() {
  for (;;) {
    if (!current_) {
      if (next_index_ == segments_.size()) return End{};
      const Segment& segment = segments_[next_index_++];
      auto opened = SegmentReader::open(segment.path);
      if (!opened) return fail(opened.error(), resume_offset_.value_or(kHeaderLen), false);
      if (resume_offset_) opened->resume_at(*resume_offset_);
      resume_offset_.reset();
      current_ = std::move(*opened);
    }
    if (current_->done()) {  // left after an error
      current_.reset();
      continue;
    }
    auto item = RecordIter(*current_).next();
    if (!item) {  // the end of the length recorded at opening
      stop_ = Stop{next_index_ - 1, current_->offset(), true};
      current_.reset();
      continue;
    }
    if (!*item) return fail(item->error(), current_->offset(), has_grown(*current_));
    if ((*item)->cursor < from_cursor_) continue;
    return std::move(**item);
  }
}

std::expected<void, WalError> WalReplayer::refresh() {
  auto listing = SegmentListing::open(topic_dir_);
  if (!listing) return std::unexpected<WalError>(listing.error());
  const bool finished = next_index_ == segments_.size() && (!current_ || current_->done());
  if (finished && stop_ && stop_->resumable && stop_->index + 1 == segments_.size()) {
    // Only the newest segment can still grow; read it on from its stop.
    current_.reset();
    next_index_ = stop_->index;
    resume_offset_ = stop_->offset;
    stop_.reset();
  }
  for (const auto& [first, path] : listing->segment_paths())
    if (segments_.empty() || first > segments_.back().first_cursor) segments_.push_back({first, path});
  return {};
}

}  // namespace qorva::wal
