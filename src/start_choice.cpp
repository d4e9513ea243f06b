#include "start_choice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "sys.h"

namespace qorva {
namespace {

// Whether process `pid` opened its descriptor `fd` for writing, as its
// fdinfo tells (flags in octal).
bool opened_for_writing(pid_t pid, const char* fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  for (std::string key; info >> key;) {
    if (key != "flags:") continue;
    unsigned flags = 0;
    info >> std::oct >> flags;
    return info && (flags & O_ACCMODE) != O_RDONLY;
  }
  return false;
}

// Whether the process at the other end of `stream` holds the file at `path`
// open for writing; none when that cannot be told (no peer process visible,
// no access to its descriptors, no such file).
std::optional<bool> peer_writes(int stream, const std::string& path) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (stream < 0 || ::getsockopt(stream, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0)
    return std::nullopt;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(("/proc/" + std::to_string(peer.pid) + "/fd").c_str()), ::closedir);
  if (!fds) return std::nullopt;
  while (const dirent* entry = ::readdir(fds.get())) {
    struct stat st {};
    if (entry->d_name[0] == '.' || ::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) != 0) continue;
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino && opened_for_writing(peer.pid, entry->d_name))
      return true;
  }
  return false;
}

// An error met listing or reading the log, reported as it is.
std::unexpected<Error> log_failure(IoError error) { return std::unexpected(Error(wal::WalError(std::move(error)))); }

// Polls the check until it can tell; at most kCatchUpLimit.
Result<bool> settle(LiveLogCheck& check, RingReader& ring) {
  for (;;) {
    auto verdict = check.look(ring);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (*verdict) return **verdict;
    sleep_for(kCatchUpPollInterval);
  }
}

Start ring_start(std::uint64_t cursor) {
  Start start;
  start.cursor = start.slot_value = cursor;
  return start;
}

// A start below the tail without a log to serve it: an explicit cursor below
// what the ring serves is too old; a history is moved up by keep_start_in_ring.
Result<Start> ring_alone(StartPosition::Kind kind, std::uint64_t start, std::uint64_t ring_oldest) {
  if (kind == StartPosition::Kind::From && start < ring_oldest)
    return std::unexpected(Error::CursorTooOld{start, ring_oldest});
  return ring_start(start);
}

// A start below the tail. The ring serves a message only when the live run
// wrote it: a slot below the run's first cursor holds an earlier run's
// message, which may be one of another numbering (a run without the log) or
// one a power loss tore (the ring has no checksum). Those come from the log,
// checksummed. At or above the first cursor, a slot may have been written over
// since, so catching up reads each message up to the tail from the ring if it
// holds it, else from the log. Without such a log the ring is the only source.
Result<Start> start_below_tail(RingReader& ring, StartPosition::Kind kind, std::uint64_t start, const LiveRun& run,
                               const std::string& topic_dir) {
  const std::uint64_t ring_oldest = std::max(oldest_in_ring(run.tail, ring.capacity()), run.first_cursor);
  const bool from = kind == StartPosition::Kind::From;
  auto listing = wal::SegmentListing::open(topic_dir);
  if (!listing) return log_failure(listing.error());
  if (!listing->has_segments()) return ring_alone(kind, start, ring_oldest);
  const std::uint64_t first_logged = listing->segment_paths().begin()->first;
  if (start < first_logged) {
    // A history reaches back to what the log holds; an explicit cursor the
    // log does not hold is served by the ring alone where the ring holds it,
    // and is too old for the log otherwise (read_from says so).
    if (!from)
      start = first_logged;
    else if (start >= ring_oldest && ring.holds(start))
      return ring_start(start);
  }
  if (start >= run.tail) return ring_start(start);
  std::optional<LiveLogCheck> check;
  if (run.first_cursor == 0) {
    check.emplace(run, topic_dir);
    // Only the log can serve this start: whose log it is is settled now.
    if (start < ring_oldest) {
      auto own = settle(*check, ring);
      if (!own) return std::unexpected(std::move(own.error()));
      if (!*own) return ring_alone(kind, start, ring_oldest);
      check.reset();
    }
  }
  auto replay = listing->read_from(start);
  if (!replay) return std::unexpected(Error(std::move(replay.error())));
  // The slot holds the publisher back from what the ring still has to give.
  Start chosen = ring_start(start);
  if (start < run.first_cursor || !ring.holds(start)) chosen.slot_value = run.tail;
  chosen.source = Start::CatchUp{std::move(*replay), run.tail, std::move(check)};
  return chosen;
}

// The oldest message a start chosen from `chosen_tail` can count on, now that
// its slot holds it and `tail` was loaded after the fence that showed it. A
// publisher that had not seen the slot yet wrote at most message `tail`, so
// what lies below `tail - capacity` may be gone. `tail - capacity` itself is
// what the write of `tail` goes over, and that write may have passed its
// fullness check before the slot showed, whether or not the tail has moved
// since: it is returned only when the tail has not moved, and must then be
// copied out at once (keep_start_in_ring); otherwise the limit is the next one.
std::uint64_t oldest_kept(std::uint64_t chosen_tail, std::uint64_t tail, std::uint64_t capacity) {
  const std::uint64_t oldest = oldest_in_ring(tail, capacity);
  return tail != chosen_tail && tail >= capacity ? oldest + 1 : oldest;
}

// Copies message `start.cursor` out of the ring if its slot still holds it;
// catching up then serves it first, and the ring the rest.
bool copy_first_message(RingReader& ring, Start& start) {
  std::vector<std::byte> copy;
  if (!ring.try_receive_exact(start.cursor, copy)) return false;
  start.source = Start::CopiedFirst{std::move(copy)};
  return true;
}

}  // namespace

Result<std::optional<bool>> LiveLogCheck::look(RingReader& ring) {
  if (ring.load_generation() != run_.generation) return false;
  if (!reader_) {
    // One listing serves the first look at the publisher and the replay.
    auto listing = wal::SegmentListing::open(topic_dir_);
    if (!deadline_) {
      deadline_ = Deadline::after(kCatchUpLimit);
      if (listing && publisher_writes(listing->newest_segment())) return true;
    }
    if (!listing) return log_failure(listing.error());
    auto opened = open(ring, *listing);
    if (!opened || opened->has_value()) return opened;
  }
  // To the end of what the files hold now; once the log has reached the
  // chosen tail, without listing them again.
  for (;;) {
    wal::WalReplayer::Next next = reached_ ? reader_->next() : reader_->next_live();
    if (auto* record = std::get_if<wal::Record>(&next)) {
      if (!fits(ring, *record)) return false;
      continue;
    }
    if (auto* error = std::get_if<wal::WalError>(&next)) return std::unexpected(Error(std::move(*error)));
    break;
  }
  if (reached_) return true;
  if (deadline_->passed()) return publisher_writes(reader_->newest_segment());
  return std::nullopt;
}

bool LiveLogCheck::publisher_writes(const std::string* newest) const {
  // Its own log, if any, is the one it opened: the generation tells that it
  // is still the publisher the stream leads to.
  return newest != nullptr && peer_writes(run_.publisher_stream, *newest).value_or(false);
}

Result<std::optional<bool>> LiveLogCheck::open(const RingReader& ring, const wal::SegmentListing& listing) {
  if (!listing.has_segments()) return false;
  const auto& segments = listing.segment_paths();
  // A segment is made while the tail stands at its first cursor.
  if (segments.rbegin()->first > ring.load_tail()) return false;
  const std::uint64_t from = std::max(oldest_in_ring(run_.tail, ring.capacity()), segments.begin()->first);
  if (from >= run_.tail) return false;  // nothing below the tail to serve
  auto reader = listing.read_from(from);
  if (!reader) return std::unexpected(Error(std::move(reader.error())));
  reader_ = std::move(*reader);
  return std::nullopt;
}

bool LiveLogCheck::fits(RingReader& ring, const wal::Record& record) {
  if (record.cursor > ring.load_tail()) return false;
  if (ring.try_receive_exact(record.cursor, copy_) && !std::ranges::equal(copy_, record.payload)) return false;
  if (record.cursor + 1 >= run_.tail) reached_ = true;
  return true;
}

Result<void> check_start(StartPosition start) {
  if (start.kind == StartPosition::Kind::From && start.value == ring_format::kFreeCursor)
    return io_failure(out_of_range_error());
  return {};
}

Result<void> keep_start_in_ring(RingReader& ring, Start& start, StartPosition::Kind kind, std::uint64_t tail) {
  if (start.replays_log()) return {};
  std::uint64_t oldest = std::max(oldest_kept(start.chosen_tail, tail, ring.capacity()), start.first_cursor);
  const bool written_over_next_exists = tail >= ring.capacity();
  for (;;) {
    if (start.cursor >= oldest) {
      const bool at_risk = written_over_next_exists && start.cursor == tail - ring.capacity();
      if (!at_risk || copy_first_message(ring, start)) return {};
      oldest = start.cursor + 1;
    }
    if (kind == StartPosition::Kind::From) return std::unexpected(Error::CursorTooOld{start.cursor, oldest});
    start.cursor = start.slot_value = oldest;
    ring.store_cursor(oldest);
  }
}

Result<Start> choose_start(RingReader& ring, StartPosition position, std::uint64_t tail_at_claim,
                           const std::string& topic_dir, int publisher_stream) {
  LiveRun run;
  run.generation = ring.load_generation();
  run.first_cursor = ring.load_first_cursor();
  run.tail = ring.load_tail();
  run.publisher_stream = publisher_stream;
  std::uint64_t start = run.tail;
  switch (position.kind) {
    case StartPosition::Kind::Tail:
      if (tail_at_claim <= run.tail) start = std::max(tail_at_claim, run.first_cursor);
      break;
    case StartPosition::Kind::History:
      start = position.value > run.tail ? 0 : run.tail - position.value;
      break;
    case StartPosition::Kind::From:
      start = position.value;
      break;
  }
  // A tail start the ring no longer holds moves up (keep_start_in_ring), as a
  // history does; it never waits for the log.
  Result<Start> chosen = start >= run.tail || position.kind == StartPosition::Kind::Tail
                             ? ring_start(start)
                             : start_below_tail(ring, position.kind, start, run, topic_dir);
  if (chosen) {
    chosen->chosen_tail = run.tail;
    chosen->first_cursor = run.first_cursor;
  }
  return chosen;
}

}  // namespace qorva
