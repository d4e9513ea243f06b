#include "subscriber.h"

#include <algorithm>

#include "fork.h"
#include "logging.h"
#include "names.h"
#include "ring.h"
#include "start_choice.h"
#include "sys.h"
#include "wal/replayer.h"
#include "watch_then_sleep.h"

namespace qorva {
namespace {

constexpr Duration kConnectRetryInterval = Duration::from_millis(5);

// Whether a failure to open the ring or connect to the socket can end by
// waiting: no file or no listener yet (a publisher may still come), a ring
// being replaced, a foreign file that a publisher's start rebuilds, a
// shortage of resources. A path that can never name the file (a NUL byte, a
// name too long, a link, a component that is no directory) or that names
// something of the wrong kind stays so however long the subscriber waits.
bool waiting_may_cure(const IoError& e) {
  if (e.kind() == IoKind::InvalidInput) return false;  // a NUL byte, not a regular file, too long for a socket
  switch (e.os_errno()) {
    case ENAMETOOLONG:
    case ENOTDIR:
    case EEXIST:  // as creating the topic's directory says it: something else is there
    case ELOOP:
    case EISDIR:
      return false;
    default:
      return true;
  }
}

// The errors a publisher of the topic would fail with before it creates
// anything that a subscriber opens, found without creating anything: a
// subscribe that can never succeed fails at once with them, as a publish does.
// Any other (no permission, say) is left to the waits, which retry it.
Result<void> check_topic_paths(const std::string& dir) {
  auto checked = check_dir_path(dir);
  if (checked) checked = check_socket_path(join_path(dir, kSocketFileName));
  if (!checked && !waiting_may_cure(checked.error())) return io_failure(checked.error());
  return {};
}

// Retries `attempt` every 5 ms until it succeeds, fails with what waiting
// cannot cure (returned at once), or the deadline passes.
template <class Attempt>
auto retry_until(const Deadline& deadline, std::string_view topic, Attempt&& attempt)
    -> Result<typename decltype(attempt())::value_type> {
  for (;;) {
    auto got = attempt();
    if (got) return std::move(*got);
    if (!waiting_may_cure(got.error())) return io_failure(got.error());
    if (deadline.passed()) return std::unexpected(Error::ConnectTimeout::for_topic(topic));
    sleep_for(kConnectRetryInterval);
  }
}

Result<RingBuffer> open_ring_until(const std::string& path, const Deadline& deadline, std::string_view topic) {
  return retry_until(deadline, topic, [&] { return RingBuffer::open(path); });
}

// Connects and sends the handshake. A publisher short of descriptors sheds
// connections it cannot keep (admission.h): a send that finds the connection
// closed connects again, within the deadline.
Result<UniqueFd> hand_over_until(const std::string& path, int wake_fd, std::uint32_t slot, const Deadline& deadline,
                                 std::string_view topic) {
  for (;;) {
    auto stream = retry_until(deadline, topic, [&] { return connect_unix_until(path, deadline); });
    if (!stream) return stream;
    auto sent = send_fd(stream->get(), wake_fd, slot);
    if (sent) return stream;
    const int err = sent.error().os_errno();
    if (err != EPIPE && err != ECONNRESET) return io_failure(sent.error());
    if (deadline.passed()) return std::unexpected(Error::ConnectTimeout::for_topic(topic));
    sleep_for(kConnectRetryInterval);
  }
}

// What replay gave a receive: a record; nothing, as replay is over (or never
// was) and the ring serves from here; or not yet, while it waits for the log.
enum class Replayed { Record, Nothing, NotYet };

// Sleeps one poll interval, but not past `wait_until`; false when there is no
// time left to wait (Deadline::now() never waits).
bool pause_within(const Deadline& wait_until) {
  if (wait_until.passed()) return false;
  sleep_for(std::min(kCatchUpPollInterval, wait_until.remaining()));
  return true;
}

// Whether the ring still numbers as this subscription does. A ring reused by
// a new publisher goes on with our numbering only when that publisher starts
// at or above our cursor (its log continued it). Numbering below our cursor
// reuses numbers we have read, so what we just read, and everything after
// it, belongs to another stream: the subscription has ended for good.
class NumberingCheck {
 public:
  NumberingCheck(std::uint64_t generation, std::uint64_t first_cursor)
      : connected_(generation), read_(generation), first_cursor_(first_cursor) {}

  // After a read at `cursor_before`, from the ring or from the log: false
  // once the numbering is lost.
  bool continues(const RingReader& ring, std::uint64_t cursor_before) {
    // The generation sits on the line of the tail the read has just loaded.
    const std::uint64_t generation = ring.load_generation();
    if (generation == read_) return true;
    const std::uint64_t first = ring.load_first_cursor();
    if (first < cursor_before) {
      lost_ = true;
      return false;
    }
    read_ = generation;
    first_cursor_ = first;
    return true;
  }
  bool lost() const { return lost_; }
  // The first cursor of the run whose numbering the reads last found to
  // continue ours: below it the ring's slots hold an earlier run's messages.
  std::uint64_t first_cursor() const { return first_cursor_; }
  // Whether another publisher came since the connect, whatever its numbering.
  bool publisher_changed(const RingReader& ring) const { return ring.load_generation() != connected_; }
  std::uint64_t connected_generation() const { return connected_; }

 private:
  std::uint64_t connected_;
  std::uint64_t read_;  // the generation whose numbering the reads last found to continue ours
  std::uint64_t first_cursor_;
  bool lost_ = false;
};

// What one step of catching up came to, short of an error: a message, another
// step at once, or a pause for the log before the next one.
enum class Step { Served, Again, Pause };

// The parts of a subscriber that catching up reads and moves: its view of the
// ring, its cursor and the check of the ring's numbering.
struct Reading {
  RingReader& ring;
  std::uint64_t& cursor;
  NumberingCheck& numbering;

  // The oldest message of the live run the ring can hold now.
  std::uint64_t oldest_live_in_ring() const {
    return std::max(oldest_in_ring(ring.load_tail(), ring.capacity()), numbering.first_cursor());
  }
};

// Catching up from a start below the tail seen at connect, `end`: each cursor
// below it comes from the ring when the live run wrote it and its slot holds
// exactly that message, else from the log. The slot keeps `end` until then,
// so the ring is handed over to only where it has kept everything since the
// connect (under Backpressure::DropOldest, which may lap even that, `end`
// moves up to the tail of the moment). Its phases, each with what it holds:
//
//   CopiedFirst  the first message, copied out of the ring at connect
//                (keep_start_in_ring); serving it ends catching up.
//   CheckingLog  the check that the log is the live run's own (LiveLogCheck),
//                made before the log serves a message the ring does not, and
//                the replay it hands on.
//   Replaying    the ring where its slot holds exactly the cursor, else the
//                log's replay.
//   RingOnly     the log turned out to be another numbering's: only the ring
//                serves, and a message it does not hold is reported lost.
//   Done         at or past `end`: the ring serves from here.
//
// An error ends no phase. The receive that meets it reports it and consumes
// nothing; the next one goes on at the next cursor the log or the ring can
// serve: past damage in the log, its next readable record or else the ring's
// oldest message of the live run, and past a message neither holds
// (CursorTooOld), the oldest one the error names, where the cursor moves at
// once. So no message is passed over without an error, and
// no error hands the cursor to plain ring reads below `end`, which would take
// an earlier run's slots for the live run's.
class CatchUp {
 public:
  // None for a start the ring serves alone.
  static std::optional<CatchUp> of(Start& start) {
    if (auto* copied = std::get_if<Start::CopiedFirst>(&start.source))
      return CatchUp(CopiedFirst{std::move(copied->message)}, start.cursor + 1);
    auto* from_log = std::get_if<Start::CatchUp>(&start.source);
    if (from_log == nullptr) return std::nullopt;
    if (from_log->log_check)
      return CatchUp(CheckingLog{std::move(*from_log->log_check), std::move(from_log->replay)}, from_log->end);
    return CatchUp(Replaying{std::move(from_log->replay), std::nullopt, false}, from_log->end);
  }

  // The next message of catching up; `wait_until` bounds the waits for the
  // log to bring it. Done (and Replayed::Nothing) once the ring serves.
  Result<Replayed> next(Reading& at, wal::Record& record, const Deadline& wait_until);
  bool done() const { return std::holds_alternative<Done>(phase_); }

 private:
  struct CopiedFirst {
    std::vector<std::byte> message;
  };
  struct CheckingLog {
    LiveLogCheck check;
    wal::WalReplayer replay;
  };
  struct Replaying {
    wal::WalReplayer replay;
    // A record the log gave past a gap that an error has reported.
    std::optional<wal::Record> ahead;
    // The log reported a record it cannot read: nothing after it in that
    // segment can be read, so the log is not waited for until its next record.
    bool past_damage = false;
  };
  struct RingOnly {};
  struct Done {};
  using Phase = std::variant<CopiedFirst, CheckingLog, Replaying, RingOnly, Done>;

  CatchUp(Phase phase, std::uint64_t end) : phase_(std::move(phase)), end_(end) {}
  Result<Replayed> take_copied_first(Reading& at, wal::Record& record);
  bool lapped_at_handover(const Reading& at);
  bool read_exact(Reading& at, wal::Record& record);
  Result<Step> beyond_ring(Reading& at, wal::Record& record);
  Result<Step> check_log(Reading& at, CheckingLog& checking);
  Result<Step> from_log(Reading& at, Replaying& replaying, wal::Record& record);
  Result<Step> take_ahead(Reading& at, Replaying& replaying, wal::Record& record);
  Result<Step> at_log_end(Reading& at, Replaying& replaying);
  Result<Step> log_failed(Reading& at, Replaying& replaying, wal::WalError error);
  Result<Step> too_old(Reading& at);

  Phase phase_;
  std::uint64_t end_;
  std::optional<Deadline> deadline_;  // the bound on time without progress
};

Result<Replayed> CatchUp::next(Reading& at, wal::Record& record, const Deadline& wait_until) {
  if (std::holds_alternative<CopiedFirst>(phase_)) return take_copied_first(at, record);
  for (;;) {
    if (at.cursor >= end_ && !lapped_at_handover(at)) {
      phase_ = Done{};
      return Replayed::Nothing;
    }
    if (read_exact(at, record)) return Replayed::Record;
    // Whichever source the cursor goes to, a new run numbering below it has
    // ended the subscription.
    if (!at.numbering.continues(at.ring, at.cursor)) return io_failure(publisher_restarted());
    Result<Step> step = beyond_ring(at, record);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Served) return Replayed::Record;
    if (*step == Step::Pause && !pause_within(wait_until)) return Replayed::NotYet;
  }
}

// The message at the cursor from where the phase says, the ring having
// failed it.
Result<Step> CatchUp::beyond_ring(Reading& at, wal::Record& record) {
  if (auto* checking = std::get_if<CheckingLog>(&phase_)) return check_log(at, *checking);
  if (auto* replaying = std::get_if<Replaying>(&phase_)) return from_log(at, *replaying, record);
  return too_old(at);  // RingOnly
}

// The message copied out of the ring at connect (see keep_start_in_ring),
// consumed as a ring read would be; the ring serves from the next one on.
Result<Replayed> CatchUp::take_copied_first(Reading& at, wal::Record& record) {
  record.payload = std::move(std::get<CopiedFirst>(phase_).message);
  record.cursor = at.cursor;
  phase_ = Done{};
  at.cursor += 1;
  return Replayed::Record;
}

// At or past `end`, whether the ring has lapped the cursor meanwhile, which
// only Backpressure::DropOldest lets it do: a ring read would step over what
// it lost without a word, so catching up goes on, up to the present tail.
bool CatchUp::lapped_at_handover(const Reading& at) {
  const std::uint64_t tail = at.ring.load_tail();
  if (at.cursor >= tail || tail - at.cursor < at.ring.capacity()) return false;
  end_ = tail;
  return true;
}

// The message at the cursor from the ring, if its slot holds exactly it and
// the live run wrote it.
bool CatchUp::read_exact(Reading& at, wal::Record& record) {
  const std::uint64_t cursor = at.cursor;
  if (cursor < at.numbering.first_cursor() || !at.ring.try_receive_exact(cursor, record.payload)) return false;
  // A new run that continues our numbering moves the first cursor up.
  if (!at.numbering.continues(at.ring, cursor) || cursor < at.numbering.first_cursor()) return false;
  record.cursor = cursor;
  at.cursor = cursor + 1;
  deadline_.reset();
  return true;
}

// Whether the log is the live run's, before it serves a message the ring no
// longer holds. An error leaves the check to the next receive.
Result<Step> CatchUp::check_log(Reading& at, CheckingLog& checking) {
  auto verdict = checking.check.look(at.ring);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (!*verdict) return Step::Pause;
  if (**verdict)
    phase_ = Replaying{std::move(checking.replay), std::nullopt, false};
  else
    phase_ = RingOnly{};
  return Step::Again;
}

// The message at the cursor from the log. At the end of what its files hold,
// the log is listed again once before it is waited for (next_live).
Result<Step> CatchUp::from_log(Reading& at, Replaying& replaying, wal::Record& record) {
  auto& ahead = replaying.ahead;
  if (ahead && ahead->cursor < at.cursor) ahead.reset();  // the ring gave it
  if (!ahead) {
    replaying.replay.skip_to(at.cursor);  // what the ring gave is passed over
    wal::WalReplayer::Next next = replaying.replay.next_live();
    if (auto* error = std::get_if<wal::WalError>(&next)) return log_failed(at, replaying, std::move(*error));
    auto* got = std::get_if<wal::Record>(&next);
    // A record cut at the live end of the log is only not written out yet.
    if (got == nullptr) return at_log_end(at, replaying);
    ahead = std::move(*got);
  }
  return take_ahead(at, replaying, record);
}

// The record the log gave, at the cursor or, past a gap an error reported,
// above it: the cursors between that the ring still holds come from it first.
Result<Step> CatchUp::take_ahead(Reading& at, Replaying& replaying, wal::Record& record) {
  auto& ahead = replaying.ahead;
  // The log may hold a restarted publisher's numbering from here.
  if (!at.numbering.continues(at.ring, at.cursor)) return io_failure(publisher_restarted());
  if (ahead->cursor > at.cursor) {
    at.cursor = std::min(ahead->cursor, std::max(at.cursor + 1, at.oldest_live_in_ring()));
    return Step::Again;
  }
  record = std::move(*ahead);
  ahead.reset();
  at.cursor = record.cursor + 1;
  deadline_.reset();  // the bound counts time without progress
  replaying.past_damage = false;
  return Step::Served;
}

// The end of what the log's files hold now, listed again: the log is waited
// for, up to kCatchUpLimit without progress. Past damage the log brings
// nothing more, and the ring serves on from its oldest message of the live
// run: the error reported covers the cursors between.
Result<Step> CatchUp::at_log_end(Reading& at, Replaying& replaying) {
  if (replaying.past_damage) {
    replaying.past_damage = false;
    at.cursor = std::max(at.cursor + 1, at.oldest_live_in_ring());
    return Step::Again;
  }
  if (!deadline_) deadline_ = Deadline::after(kCatchUpLimit);
  if (deadline_->passed()) return too_old(at);
  return Step::Pause;
}

// A record the log cannot give. The replayer goes on past it with its next
// readable record. A segment deleted under the replay (retention) is a
// cursor too old for the log: the replay starts again at the oldest segment
// kept, and so does the cursor. A listing that failed tells nothing of the
// records: it is only reported.
Result<Step> CatchUp::log_failed(Reading& at, Replaying& replaying, wal::WalError error) {
  if (std::holds_alternative<wal::WalError::Io>(error.value)) return std::unexpected(Error(std::move(error)));
  const auto* reader = std::get_if<wal::WalError::Reader>(&error.value);
  const auto* io = reader ? std::get_if<wal::SegmentReadError::Io>(&reader->error.value) : nullptr;
  if (io == nullptr || io->error.kind() != IoKind::NotFound) {
    replaying.past_damage = reader != nullptr;
    return std::unexpected(Error(std::move(error)));
  }
  auto listing = wal::SegmentListing::open(replaying.replay.topic_dir());
  if (!listing) return std::unexpected(Error(wal::WalError(listing.error())));
  if (!listing->has_segments() || listing->segment_paths().begin()->first <= at.cursor) return too_old(at);
  const std::uint64_t oldest = listing->segment_paths().begin()->first;
  auto replay = listing->read_from(oldest);
  if (!replay) return std::unexpected(Error(std::move(replay.error())));
  replaying.replay = std::move(*replay);
  replaying.ahead.reset();
  const std::uint64_t missing = at.cursor;
  at.cursor = std::min(oldest, std::max(at.cursor + 1, at.oldest_live_in_ring()));
  return std::unexpected(Error(wal::WalError(wal::WalError::CursorTooOld{missing, at.cursor})));
}

// Neither the ring nor the log brings the message at the cursor: it is
// reported, never passed over, and the cursor moves to the oldest message of
// the live run the ring holds, which the error names.
Result<Step> CatchUp::too_old(Reading& at) {
  const std::uint64_t missing = at.cursor;
  at.cursor = std::max(at.cursor + 1, at.oldest_live_in_ring());
  deadline_.reset();
  return std::unexpected(Error::CursorTooOld{missing, at.cursor});
}

using Received = Subscriber::Received;

// What a receive that found nothing gives; before_ring's "go on to the ring"
// is std::nullopt.
Received nothing_now() { return std::optional<std::size_t>{}; }

// Receiving into a buffer resized to the message.
struct IntoBuffer {
  std::vector<std::byte>& out;
  ReadResult read(RingReader& ring, std::uint64_t at) { return ring.try_receive(at, out); }
  Received take(const std::vector<std::byte>& payload) {
    out.assign(payload.begin(), payload.end());
    return payload.size();
  }
};

// Receiving into a caller's slice; a longer message is consumed and fails.
struct IntoSlice {
  std::span<std::byte> out;
  ReadResult read(RingReader& ring, std::uint64_t at) { return ring.try_receive_into_slice(at, out); }
  Received take(const std::vector<std::byte>& payload) {
    if (payload.size() > out.size()) return std::unexpected(Error::MessageTooLarge{payload.size(), out.size()});
    std::copy(payload.begin(), payload.end(), out.begin());
    return payload.size();
  }
};

Subscriber::BlockingSteps run_in_place;

}  // namespace

bool publisher_gone(const Error& e) {
  const Error::Io* io = e.get_if<Error::Io>();
  return io != nullptr && (io->error.is(IoOutcome::PublisherDisconnected) ||
                           io->error.is(IoOutcome::PublisherRestarted) || io->error.kind() == IoKind::ConnectionReset);
}

struct Subscriber::State {
  // Declared in the reverse of teardown order. The connection (and the
  // eventfd) close first, so that the publisher sees this subscriber hang up
  // before anyone can claim its slot again; then the slot is freed and its
  // lock dropped, and the ring unmapped; then the log's files are closed.
  std::optional<CatchUp> catch_up;
  RingReader ring;
  std::uint64_t cursor;
  NumberingCheck numbering;
  // An error met by try_receive_deferring_error, reported by the next receive.
  std::optional<Error> deferred_error;
  WatchThenSleep waiter;

  State(RingReader reader, std::uint64_t generation, ProcessLocalFd stream, ProcessLocalFd wake_fd, Start start)
      : catch_up(CatchUp::of(start)),
        ring(std::move(reader)),
        cursor(start.cursor),
        numbering(generation, start.first_cursor),
        waiter(std::move(wake_fd), std::move(stream)) {}

  WaitPoint wait_point() { return {ring, cursor, numbering.connected_generation()}; }

  template <class Into>
  Received receive(Into into, const Deadline& deadline, BlockingSteps& steps);
  // Whether a receive has something to give or do before it reads the ring.
  bool owes_before_ring() const { return deferred_error || numbering.lost() || catch_up; }
  template <class Into>
  std::optional<Received> before_ring(Into& into, const Deadline& deadline, BlockingSteps& steps);
  template <class Into>
  Received from_ring(Into& into, const Deadline& deadline, BlockingSteps& steps);
  // The next message of catching up, then the hand-over to the ring once
  // catching up is done. An error is this receive's; catching up goes on.
  Result<Replayed> catch_up_next(wal::Record& record, const Deadline& wait_until);
  template <class Read>
  ReadResult read_next(Read&& read);
  bool read_made_no_progress(std::uint64_t tail_before);
};

// What is owed before the ring, then the ring. Inlined into every receive
// member: the check is all a receive pays before the ring.
template <class Into>
[[gnu::always_inline]] inline Received Subscriber::State::receive(Into into, const Deadline& deadline,
                                                                  BlockingSteps& steps) {
  if (owes_before_ring()) [[unlikely]] {
    if (auto settled = before_ring(into, deadline, steps)) return std::move(*settled);
  }
  return from_ring(into, deadline, steps);
}

inline Result<Replayed> Subscriber::State::catch_up_next(wal::Record& record, const Deadline& wait_until) {
  Reading at{ring, cursor, numbering};
  Result<Replayed> replayed = catch_up->next(at, record, wait_until);
  if (catch_up->done()) {
    // From here the slot follows the cursor.
    catch_up.reset();
    ring.store_cursor(cursor);
  }
  return replayed;
}

// An error kept for this receive, an ended subscription, then catching up:
// none when the ring serves from here.
template <class Into>
std::optional<Received> Subscriber::State::before_ring(Into& into, const Deadline& deadline, BlockingSteps& steps) {
  if (deferred_error) return std::unexpected(*std::exchange(deferred_error, std::nullopt));
  if (numbering.lost()) return io_failure(publisher_restarted());
  if (!catch_up) return std::nullopt;
  wal::Record record;
  Result<Replayed> replayed = Replayed::NotYet;
  steps.run([&] { replayed = catch_up_next(record, deadline); });
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  if (*replayed == Replayed::Record) return into.take(record.payload);
  if (*replayed == Replayed::NotYet) return nothing_now();
  return std::nullopt;
}

// A ring read, a wait, again, until a message or the deadline. Steps that
// may block run through `steps`; what lands in `into` is written outside them.
template <class Into>
Received Subscriber::State::from_ring(Into& into, const Deadline& deadline, BlockingSteps& steps) {
  for (;;) {
    const ReadResult read = read_next([&](std::uint64_t at) { return into.read(ring, at); });
    if (numbering.lost()) return io_failure(publisher_restarted());
    if (read.status == ReadStatus::Message) return read.len;
    if (read.status == ReadStatus::TooShort) return std::unexpected(Error::MessageTooLarge{read.len, into.out.size()});
    if (deadline == Deadline::now()) return nothing_now();  // inline: a miss calls nothing
    const Duration remaining = deadline.remaining();        // never(): no clock read
    if (remaining == Duration{}) return nothing_now();
    Result<bool> woken = false;
    steps.run([&] { woken = waiter.wait(wait_point(), deadline, remaining); });
    if (!woken) return std::unexpected(std::move(woken.error()));
    if (!*woken && deadline != Deadline::never()) return nothing_now();
  }
}

// Reads at the cursor until a message, or nothing to read now. Messages the
// ring cannot serve are stepped over, each pass moving the cursor forward; the
// passes are bounded by the ring's size, so that every call ends, also over a
// tail that another process pushed far ahead. A read that finds the
// subscription ended gives nothing, and the numbering check says so.
template <class Read>
ReadResult Subscriber::State::read_next(Read&& read) {
  for (std::uint64_t pass = 0; pass <= ring.capacity(); ++pass) {
    const std::uint64_t tail = ring.load_tail();
    const std::uint64_t before = cursor;
    const ReadResult r = read(before);
    if (!numbering.continues(ring, before)) return {};
    if (r.status == ReadStatus::Empty) {
      if (read_made_no_progress(tail)) return r;
      continue;
    }
    if (r.next_cursor <= cursor) return {};
    cursor = r.next_cursor;
    if (r.status != ReadStatus::Skipped) return r;
  }
  return {};
}

// After a read found nothing. A cursor a whole ring behind the tail reads the
// slot that message `tail` goes to: whatever it holds (that newer message, or
// the one of that number a killed publisher left under a numbering that now
// starts lower), the message at the cursor is gone, so the cursor steps over
// it, and the slot with it, rather than spin, and hold a publisher under
// Backpressure::Error back for good. True when there is nothing to read now.
bool Subscriber::State::read_made_no_progress(std::uint64_t tail_before) {
  // Written without cursor + capacity, which overflows near the top of the range.
  if (cursor >= tail_before || tail_before - cursor < ring.capacity()) return true;
  cursor += 1;
  ring.store_cursor(cursor);
  return false;
}

Subscriber::Subscriber() = default;
Subscriber::~Subscriber() = default;

Result<std::unique_ptr<Subscriber>> Subscriber::connect_with(std::string_view topic, const TopicConfig& config,
                                                             Duration timeout, StartPosition start) {
  if (auto named = check_topic_name(topic); !named) return io_failure(named.error());
  if (auto checked = check_start(start); !checked) return std::unexpected(std::move(checked.error()));
  const std::string dir = join_path(config.dir, topic);
  if (auto paths = check_topic_paths(dir); !paths) return std::unexpected(std::move(paths.error()));
  const Deadline deadline = Deadline::after(timeout);

  auto opened = open_ring_until(join_path(dir, kRingFileName), deadline, topic);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t tail_at_claim = opened->load_tail();
  auto claimed = RingReader::claim(std::move(*opened), tail_at_claim);
  if (!claimed) return std::unexpected(Error::TooManySubscribers{opened->max_subscribers()});
  // Declared before the connection, so that a failed connect hangs up before
  // it frees the slot, as a subscriber's teardown does.
  RingReader ring = std::move(*claimed);

  auto wake_fd = ProcessLocalFd::open(create_wake_fd);
  if (!wake_fd) return io_failure(wake_fd.error());
  auto connected = hand_over_until(join_path(dir, kSocketFileName), wake_fd->get(), ring.slot(), deadline, topic);
  if (!connected) return std::unexpected(std::move(connected.error()));
  ProcessLocalFd stream(std::move(*connected));
  // Counted after the handshake is queued and before the start cursor is read
  // and the flag armed: the wakeup handshake and joining the ring (both in
  // ring.h) rely on this order.
  ring.add_connect_count();

  auto chosen = choose_start(ring, start, tail_at_claim, dir, stream.get());
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const std::uint64_t tail = ring.rewind_cursor(chosen->slot_value);
  if (auto kept = keep_start_in_ring(ring, *chosen, start.kind, tail); !kept) return std::unexpected(kept.error());
  const std::uint64_t generation = ring.load_generation();
  log_subscriber_connected(topic, chosen->cursor, ring.slot(), generation, chosen->replays_log());

  std::unique_ptr<Subscriber> subscriber(new Subscriber());
  subscriber->state_ =
      std::make_unique<State>(std::move(ring), generation, std::move(stream), std::move(*wake_fd), std::move(*chosen));
  return subscriber;
}

Subscriber::Received Subscriber::receive(Sink sink, const Deadline& deadline, BlockingSteps& steps) {
  if (sink.buffer_ == nullptr) return state_->receive(IntoSlice{sink.slice_}, deadline, steps);
  return receive_into_buffer(*sink.buffer_, deadline, steps);
}

// The adapters into a buffer come here straight, past the sink's dispatch.
inline Subscriber::Received Subscriber::receive_into_buffer(std::vector<std::byte>& out, const Deadline& deadline,
                                                            BlockingSteps& steps) {
  out.clear();
  return state_->receive(IntoBuffer{out}, deadline, steps);
}

Result<bool> Subscriber::try_receive(std::vector<std::byte>& out) {
  auto got = receive_into_buffer(out, Deadline::now(), run_in_place);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->has_value();
}

bool Subscriber::try_receive_deferring_error(std::vector<std::byte>& out) {
  auto got = receive_into_buffer(out, Deadline::now(), run_in_place);
  if (got) return got->has_value();
  // Reading on from the ring here would pass over what catching up could not
  // deliver: the error waits for the next receive.
  defer_error(std::move(got.error()));
  return false;
}

void Subscriber::defer_error(Error error) { state_->deferred_error = std::move(error); }

Subscriber::Received Subscriber::try_receive_one_into_slice(std::span<std::byte> out) {
  return state_->receive(IntoSlice{out}, Deadline::now(), run_in_place);
}

Result<bool> Subscriber::wait_readable(const Deadline& until) {
  return state_->waiter.wait(state_->wait_point(), until, until.remaining());
}

Result<std::optional<std::vector<std::byte>>> Subscriber::poll_recv() {
  State& s = *state_;
  std::vector<std::byte> message;
  IntoBuffer into{message};
  std::optional<Received> got = s.before_ring(into, Deadline::now(), run_in_place);
  if (!got) {
    auto unit = s.waiter.take_unit();
    if (!unit) return io_failure(unit.error());
    if (!*unit) return std::nullopt;
    if (s.numbering.publisher_changed(s.ring)) {
      log_publisher_restarted(s.numbering.connected_generation(), s.ring.load_generation(), s.ring.slot());
      return io_failure(publisher_restarted());
    }
    got = s.from_ring(into, Deadline::now(), run_in_place);
  }
  if (!*got) return std::unexpected(std::move(got->error()));
  if (!**got) return std::nullopt;
  return message;
}

bool Subscriber::arm_wakeup() { return state_->waiter.arm(state_->wait_point()); }
std::expected<bool, IoError> Subscriber::drain_wakeup() { return state_->waiter.take_unit(); }

int Subscriber::wake_fd() const { return state_->waiter.wake_fd(); }
int Subscriber::stream_fd() const { return state_->waiter.stream_fd(); }
std::uint64_t Subscriber::cursor() const { return state_->cursor; }
std::uint64_t Subscriber::cursor_idx() const { return state_->ring.slot(); }
std::uint32_t Subscriber::max_payload_size() const { return state_->ring.slot_size(); }

std::uint64_t Subscriber::lag() const {
  const std::uint64_t tail = state_->ring.load_tail();
  return state_->cursor > tail ? 0 : tail - state_->cursor;
}

}  // namespace qorva
