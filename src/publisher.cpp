#include "publisher.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "accept_timer.h"
#include "admission.h"
#include "logging.h"
#include "names.h"
#include "producer_lock.h"
#include "ring.h"
#include "sys.h"
#include "waker.h"

namespace qorva {
namespace {

constexpr Duration kSubscriberPollInterval = Duration::from_millis(1);
// Connections that never count themselves (stray or hostile peers) are still
// accepted, and so refused, this often.
constexpr Duration kAcceptInterval = Duration::from_millis(10);

// One connected subscriber as the publisher sees it.
struct Client {
  std::uint32_t cursor_idx;
  UniqueFd connection;  // never read after the handshake; its close tells the subscriber
  UniqueFd wake_fd;

  explicit Client(Handshake&& h)
      : cursor_idx(h.cursor_idx), connection(std::move(h.connection)), wake_fd(std::move(h.wake_fd)) {}
  Client(Client&&) noexcept = default;
  // Closes the old connection, then the old wakeup descriptor.
  Client& operator=(Client&&) noexcept = default;
  // Closes the connection, then the wakeup descriptor.
  ~Client() {
    connection.reset();
    wake_fd.reset();
  }
};

enum class DropReason { SlotReleased, WakeFailed, HungUp };

// Single writer: a plain add keeps the locked instruction off every publish,
// while readers on other threads still see whole values.
void count_up(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// What the publisher counts; written by the publishing thread alone (count_up),
// read by stats() from any.
struct Counters {
  std::atomic<std::uint64_t> published_total{0};
  std::atomic<std::uint64_t> full_rejected_total{0};
  std::atomic<std::uint64_t> subscribers_dropped_total{0};
  std::atomic<std::uint64_t> wakeups_sent_total{0};

  void fill(TopicStats& stats) const {
    stats.published_total = published_total.load(std::memory_order_relaxed);
    stats.full_rejected_total = full_rejected_total.load(std::memory_order_relaxed);
    stats.subscribers_dropped_total = subscribers_dropped_total.load(std::memory_order_relaxed);
    stats.wakeups_sent_total = wakeups_sent_total.load(std::memory_order_relaxed);
  }
};

// The outcome of writing one message: whether it reached the ring, and an
// error to report even so.
struct WriteOutcome {
  bool written = true;
  std::optional<Error> error;
};

// The ring's connect count as of a part's last look at what the count guards.
// Every subscriber adds to the count after it connects and again after it
// releases its slot, so a load that differs from the recorded one means that
// someone came or went since the look. The rule: record the count loaded
// before the look, so that a subscriber counting itself during the look is
// seen by the next check. Forgotten (as at first, for the gate), the next
// check looks whatever the count.
class ConnectCountSeen {
 public:
  ConnectCountSeen() = default;
  explicit ConnectCountSeen(std::uint64_t count) : seen_(count) {}

  bool moved(std::uint64_t count) const { return seen_ != count; }
  void record(std::uint64_t count) { seen_ = count; }
  void forget() { seen_.reset(); }

 private:
  std::optional<std::uint64_t> seen_;
};

// Backpressure::Error's check for room. The ring is full when the slowest
// held cursor is a whole ring behind the tail, so the slot of the next
// message holds what that subscriber reads next. The cursor slots are
// scanned only when the cached floor may be out of date: the floor is the
// slowest held cursor as of the last scan (the tail then, when none was
// held), and a check scans again when the connect count has moved since that
// scan or the tail has gone a ring past the floor. Why no subscriber reads
// below such a floor is "Joining the ring, and the publisher's gating floor"
// in ring.h; it relies on a fence after the last tail store before each check.
class Gate {
 public:
  explicit Gate(Backpressure bp) : backpressure_(bp) {}

  // Whether publishes are refused while the ring is full.
  bool gates() const { return backpressure_ == Backpressure::Error; }
  // Whether the next message must be refused: the ring is gated and full.
  bool refuses(const RingWriter& ring) { return gates() && full(ring); }

 private:
  bool full(const RingWriter& ring) {
    const std::uint64_t tail = ring.load_tail();
    const std::uint64_t connect_count = ring.load_connect_count();
    if (!scanned_.moved(connect_count) && tail - floor_ < ring.capacity()) return false;
    floor_ = slowest_cursor(ring, tail);
    scanned_.record(connect_count);
    return tail - floor_ >= ring.capacity();
  }

  // The smallest held cursor, or `tail` when it is smaller or none is held.
  static std::uint64_t slowest_cursor(const RingWriter& ring, std::uint64_t tail) {
    std::uint64_t slowest = tail;
    for (std::uint32_t i = 0; i < ring.max_subscribers(); ++i) slowest = std::min(slowest, ring.load_cursor(i));
    return slowest;
  }

  Backpressure backpressure_;
  std::uint64_t floor_ = 0;
  ConnectCountSeen scanned_;  // forgotten: the first check scans
};

// The connected subscribers, in accept order, and the rules for letting them
// go: each one dropped is counted and logged by its reason. Publishing thread
// only.
class Clients {
 public:
  Clients(std::uint64_t connect_count, Counters& counters) : swept_(connect_count), counters_(counters) {}

  std::size_t size() const { return list_.size(); }
  bool holding(std::uint32_t slot) const {
    return std::any_of(list_.begin(), list_.end(), [slot](const Client& c) { return c.cursor_idx == slot; });
  }
  // Whether a connected client holds `cursor_idx` and its connection is up.
  bool held_by_connected(const RingWriter& ring, std::uint32_t cursor_idx) const;
  void add(Handshake&& handshake) { list_.emplace_back(std::move(handshake)); }

  // Subscribers that left before a pass took them in, counted and logged;
  // `departed` is left all zeros.
  void count_departures(const RingWriter& ring, Departures& departed);
  // A slot released and claimed again before a wakeup pass noticed: drops,
  // as released, the older entry, which would take the new holder's wakeups.
  void drop_of_slot(std::uint32_t cursor_idx) {
    drop_where([cursor_idx](std::uint32_t slot) { return slot == cursor_idx; });
  }
  // Has the next drop_released look at every slot whatever the count says
  // (for peers that never count themselves, nor so their release).
  void sweep_next() { sweep_due_ = true; }
  // Drops every client whose cursor slot is free, when the connect count
  // (loaded before the slots) moved since the last look or a look was asked for.
  void drop_released(const RingWriter& ring, std::uint64_t connect_count) {
    if (!swept_.moved(connect_count) && !sweep_due_) return;
    swept_.record(connect_count);
    sweep_due_ = false;
    drop_where([&ring](std::uint32_t slot) { return ring.load_cursor(slot) == ring_format::kFreeCursor; });
  }
  void drop_hung_up();

  // The publisher's step 2 of the wakeup handshake (ring.h): wakes every
  // client whose flag asked for it; returns whether any flag did.
  bool wake_armed(RingWriter& ring);
  // Wakes the clients of `arrived`, whatever their flags say.
  void wake_arrived(RingWriter& ring, const std::vector<std::uint32_t>& arrived);

 private:
  void remove(std::size_t i, DropReason reason);
  // Drops, as released, every client whose cursor slot index satisfies `released`.
  template <class Released>
  void drop_where(Released&& released) {
    for (std::size_t i = 0; i < list_.size();) {
      if (released(list_[i].cursor_idx)) {
        remove(i, DropReason::SlotReleased);
      } else {
        ++i;
      }
    }
  }
  // Writes a wakeup to entry i; drops the entry when that fails. True when it stays.
  bool wake_or_drop(std::size_t i);

  std::vector<Client> list_;  // in accept order
  ConnectCountSeen swept_;    // as of the last look for released slots
  bool sweep_due_ = false;
  std::vector<pollfd> hang_up_scan_;  // drop_hung_up's poll set, kept to allocate once
  Counters& counters_;
};

// Letting subscribers in: the listener with its watcher, and the passes that
// take in what they handed over. Each pass records the connect count it
// loaded first; publishing thread only.
class Accepting {
 public:
  Accepting(Admission a, std::uint64_t connect_count, std::uint32_t max_subscribers)
      : admission_(std::move(a)), departures_(max_subscribers), accepted_(connect_count) {}

  // Whether a subscriber has counted itself since the last pass that succeeded.
  bool behind(std::uint64_t connect_count) const { return accepted_.moved(connect_count); }
  // Whether the timed pass is due (every 10 ms), and marking it done.
  bool timed_pass_due() const { return timer_.due(); }
  void mark_timed_pass() { timer_.mark_pass(); }

  // Takes in every handshake received so far; each accepted slot index is
  // appended to `accepted_slots` when one is given. Errors: the listener's own.
  Result<void> pass(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots = nullptr);
  // A pass inside a publish, which it never fails.
  void pass_in_publish(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots = nullptr);

 private:
  Result<void> take_in(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots);

  Admission admission_;              // the listener, its watcher and the connections not yet taken
  std::vector<Handshake> arrivals_;  // kept empty between passes, so that a pass allocates nothing
  Departures departures_;            // kept all zeros between passes, likewise
  // As of the last pass; forgotten after a pass that failed, so that the next
  // publish accepts again.
  ConnectCountSeen accepted_;
  AcceptTimer timer_{kAcceptInterval};
  bool failing_ = false;  // the last pass failed; its failure was logged
};

bool Clients::held_by_connected(const RingWriter& ring, std::uint32_t cursor_idx) const {
  for (const Client& c : list_) {
    if (c.cursor_idx != cursor_idx) continue;
    if (ring.load_cursor(cursor_idx) == ring_format::kFreeCursor) return false;
    pollfd watched{c.connection.get(), 0, 0};
    return ::poll(&watched, 1, 0) == 0;
  }
  return false;
}

// Subscribers that left before a pass took them in (see admission.h) are
// counted and logged as their removal from the clients would have been: a
// free slot was released, a held one belongs to a subscriber whose connection
// hung up (gone, or claimed again since).
void Clients::count_departures(const RingWriter& ring, Departures& departed) {
  if (departed.total == 0) return;
  count_up(counters_.subscribers_dropped_total, departed.total);
  const std::size_t left = list_.size();
  for (std::uint32_t slot = 0; slot < departed.per_slot.size(); ++slot) {
    const bool released = ring.load_cursor(slot) == ring_format::kFreeCursor;
    for (std::uint64_t n = 0; n < departed.per_slot[slot]; ++n) {
      if (released) {
        log_subscriber_dropped_released(left);
      } else {
        log_subscriber_dropped_hung_up(slot, left);
      }
    }
  }
  departed.clear();
}

// A subscriber keeps its connection open for its whole life, and its forked
// children close their copies, so a connection that hung up belongs to a
// subscriber whose process is gone or that is tearing down. One poll over all
// of them, asking for no events: only hang-ups and errors are reported.
// Walked from the end, since a removal moves the last client into the gap.
void Clients::drop_hung_up() {
  std::vector<pollfd>& scan = hang_up_scan_;
  if (list_.empty()) return;
  scan.clear();
  for (const Client& c : list_) scan.push_back({c.connection.get(), 0, 0});
  if (::poll(scan.data(), scan.size(), 0) <= 0) return;
  for (std::size_t i = list_.size(); i-- > 0;) {
    if ((scan[i].revents & (POLLHUP | POLLERR)) == 0) continue;
    remove(i, DropReason::HungUp);
  }
}

// Reads the flags only, no cursor: a subscriber that is awake does not write
// its flag, so with more than 4 cursor slots (the flags then lie on other
// lines than the cursors) the flag lines stay in this core's cache.
bool Clients::wake_armed(RingWriter& ring) {
  bool took_request = false;
  for (std::size_t i = 0; i < list_.size();) {
    const std::uint32_t slot = list_[i].cursor_idx;
    if (!ring.take_wakeup_request(slot)) {
      ++i;
      continue;
    }
    took_request = true;
    if (ring.load_cursor(slot) == ring_format::kFreeCursor) {
      remove(i, DropReason::SlotReleased);
    } else if (wake_or_drop(i)) {
      ++i;
    }
  }
  return took_request;
}

void Clients::wake_arrived(RingWriter& ring, const std::vector<std::uint32_t>& arrived) {
  for (std::size_t i = 0; i < list_.size();) {
    const std::uint32_t slot = list_[i].cursor_idx;
    if (std::find(arrived.begin(), arrived.end(), slot) == arrived.end()) {
      ++i;
      continue;
    }
    ring.take_wakeup_request(slot);
    if (wake_or_drop(i)) ++i;
  }
}

bool Clients::wake_or_drop(std::size_t i) {
  count_up(counters_.wakeups_sent_total, 1);
  if (write_wakeup(list_[i].wake_fd.get())) return true;
  remove(i, DropReason::WakeFailed);
  return false;
}

// Removes entry i, swapping the last entry in; counts and logs the drop.
void Clients::remove(std::size_t i, DropReason reason) {
  const std::uint32_t slot = list_[i].cursor_idx;
  if (i + 1 != list_.size()) list_[i] = std::move(list_.back());
  list_.pop_back();
  count_up(counters_.subscribers_dropped_total, 1);
  const std::size_t left = list_.size();
  switch (reason) {
    case DropReason::SlotReleased:
      return log_subscriber_dropped_released(left);
    case DropReason::WakeFailed:
      return log_subscriber_dropped_write_failed(left);
    case DropReason::HungUp:
      return log_subscriber_dropped_hung_up(slot, left);
  }
}

// The connect count is loaded before accepting (ConnectCountSeen's rule).
Result<void> Accepting::pass(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots) {
  const std::uint64_t connect_count = ring.load_connect_count();
  Result<void> accepted = take_in(ring, clients, accepted_slots);
  if (accepted) {
    accepted_.record(connect_count);
  } else {
    accepted_.forget();
  }
  return accepted;
}

// A handshake naming a slot that a connected client holds is refused while
// that client's connection is up: it comes from a subscriber of a ring file
// since replaced, or from a peer that is no subscriber at all, and must not
// cut off the live one. A subscriber that gives its slot up closes its
// connection before it releases the slot, so the rightful next holder's
// handshake always finds the older connection hung up.
Result<void> Accepting::take_in(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots) {
  auto taken = admission_.take_arrivals(arrivals_, departures_);
  clients.count_departures(ring, departures_);
  for (Handshake& handshake : arrivals_) {
    if (clients.held_by_connected(ring, handshake.cursor_idx)) {
      log_debug(log_target::kPublisher, "closed a handshake for a slot a connected subscriber holds",
                {LogField::u64("cursor_idx", handshake.cursor_idx)});
      continue;  // clearing `arrivals_` closes it
    }
    clients.drop_of_slot(handshake.cursor_idx);
    if (accepted_slots != nullptr) accepted_slots->push_back(handshake.cursor_idx);
    clients.add(std::move(handshake));
  }
  arrivals_.clear();
  if (!taken) return io_failure(taken.error());
  return {};
}

// Letting subscribers in never fails a publish: the messages reach the ring
// and the connected subscribers whatever the listener does. A failed pass is
// logged (as a warning when the one before succeeded) and leaves the next
// publish to accept again. Running out of descriptors is no failure of the
// listener: admission sheds the connection (admission.h).
void Accepting::pass_in_publish(const RingWriter& ring, Clients& clients, std::vector<std::uint32_t>* accepted_slots) {
  Result<void> accepted = pass(ring, clients, accepted_slots);
  const bool was_failing = std::exchange(failing_, !accepted);
  if (accepted) return;
  const auto* io = accepted.error().get_if<Error::Io>();  // the only error an accept gives
  const std::string text = io != nullptr ? io->error.text() : std::string();
  if (was_failing) {
    log_debug(log_target::kPublisher, "accepting on signal.sock failed again", {LogField::quoted("error", text)});
  } else {
    log_warn(log_target::kPublisher, "accepting on signal.sock failed; publishing goes on",
             {LogField::quoted("error", text)});
  }
}

// Frees every held cursor slot that no client holds and whose holder is gone
// (RingBuffer::free_if_holder_gone: nobody holds the slot's lock). That is a
// slot whose client was just dropped for its hang-up, or one claimed by a
// subscriber that ended before its handshake came in. A slot a live
// subscriber holds keeps its lock and is left alone, whether it is still
// connecting or belongs to an earlier publisher.
// Freeing needs no add to the connect count: a free only raises the gating
// floor ("Joining the ring" in ring.h, the last point).
void free_slots_of_gone_subscribers(RingWriter& ring, const Clients& clients, std::string_view topic) {
  for (std::uint32_t i = 0; i < ring.max_subscribers(); ++i) {
    const std::uint64_t cursor = ring.load_cursor(i);
    if (cursor == ring_format::kFreeCursor) continue;
    if (clients.holding(i)) continue;
    if (ring.free_if_holder_gone(i)) log_cursor_slot_freed(topic, i, cursor);
  }
}

// (slot, lag) of every held cursor slot against `tail`, in slot order.
std::vector<SlotLag> occupied_slot_lags(const RingWriter& ring, std::uint64_t tail) {
  std::vector<SlotLag> lags;
  for (std::uint32_t i = 0; i < ring.max_subscribers(); ++i) {
    const std::uint64_t cursor = ring.load_cursor(i);
    if (cursor == ring_format::kFreeCursor) continue;
    lags.emplace_back(i, cursor > tail ? 0 : tail - cursor);
  }
  return lags;
}

}  // namespace

// What happens in which order; each part keeps its own rules.
struct Publisher::State {
  // Declared in reverse teardown order: the mapping goes first, then the
  // listener with its watcher and the connections not yet taken, then the
  // connected subscribers, then the log, and the producer lock last, after
  // the log's last sync.
  ProducerLock lock;            // held for the publisher's whole life
  std::optional<wal::Wal> log;  // present exactly when the topic keeps a log
  Counters counters;
  std::string topic;  // for the log lines of freed slots
  Clients clients;
  Accepting accepting;
  Gate gate;
  RingWriter ring;

  State(RingWriter r, Admission a, std::optional<wal::Wal> w, ProducerLock pl, Backpressure bp,
        std::uint64_t connect_count, std::string_view topic_name)
      : lock(std::move(pl)),
        log(std::move(w)),
        topic(topic_name),
        clients(connect_count, counters),
        accepting(std::move(a), connect_count, r.max_subscribers()),
        gate(bp),
        ring(std::move(r)) {}

  void accept_if_due();
  void timed_pass();
  WriteOutcome write_message(std::span<const std::byte> payload);
  void broadcast_wakeup();
  void wake_late_arrivals();
};

// A publish accepts only when a subscriber has counted itself since the last
// pass, or in the timed pass, every 10 ms: the system calls of a pass cost
// more than the whole publish otherwise.
void Publisher::State::accept_if_due() {
  if (accepting.timed_pass_due()) return timed_pass();
  if (accepting.behind(ring.load_connect_count())) accepting.pass_in_publish(ring, clients);
}

// Besides accepting, the timed pass has the next wakeup pass look for
// released slots (a peer that never counts itself does not count its release
// either), and frees the slots of subscribers that are gone without
// releasing them. It runs before the fullness check of the publish, so a
// publisher that a dead subscriber holds at BusFull gets going again.
void Publisher::State::timed_pass() {
  accepting.mark_timed_pass();
  clients.sweep_next();
  accepting.pass_in_publish(ring, clients);
  clients.drop_hung_up();
  free_slots_of_gone_subscribers(ring, clients, topic);
}

// The record goes to the log first, under the tail's cursor, then to the
// ring. Fullness is never checked again in between: a record the log took
// must reach the ring, or every later append would break the log's cursor
// continuity. So a record that the log accepted but could not sync is still
// written (and reported), while one the log refused is not written at all.
WriteOutcome Publisher::State::write_message(std::span<const std::byte> payload) {
  if (log) {
    const std::uint64_t cursor = ring.load_tail();
    if (auto appended = log->append(cursor, log->timestamp_now(), payload); !appended) {
      const bool accepted = log->pending_cursor() == cursor + 1;
      if (accepted) ring.write_slot(payload);
      return {accepted, Error(std::move(appended.error()))};
    }
  }
  ring.write_slot(payload);
  return {};
}

// The publisher's side of the wakeup handshake (ring.h). The connect count is
// loaded after the pass's fence, so a subscriber connecting right now is
// either accepted here and woken by the walk, or sees the new message itself:
// one whose handshake arrived after the accept at the start of the publish
// would otherwise sleep until the next.
//
// Released slots: a subscriber frees its slot, then adds to the connect count
// (RingBuffer::release_cursor_slot), so a pass that loads the count after it
// sees the free slot; the cursor slots are looked at only then, after a timed
// accept pass, or for a subscriber that asked for a wakeup. A pass always
// fences, even with no client, since the fullness check of the next publish
// relies on it (see Gate).
void Publisher::State::broadcast_wakeup() {
  RingWriter::begin_wakeup_pass();
  const std::uint64_t connect_count = ring.load_connect_count();
  if (accepting.behind(connect_count)) accepting.pass_in_publish(ring, clients);
  clients.drop_released(ring, connect_count);
  if (clients.wake_armed(ring)) wake_late_arrivals();
}

// An entry whose slot was released and claimed again before it was dropped
// still finds the slot held, and may just have taken the new holder's request:
// that holder armed after adding to the connect count, so a fresh load after a
// second fence sees the add. Whoever arrived that late is accepted now and
// woken whatever its flag says; a spare unit is only a spurious wakeup.
void Publisher::State::wake_late_arrivals() {
  RingWriter::begin_wakeup_pass();
  if (!accepting.behind(ring.load_connect_count())) return;
  std::vector<std::uint32_t> arrived;
  accepting.pass_in_publish(ring, clients, &arrived);
  clients.wake_arrived(ring, arrived);
}

Publisher::Publisher() = default;
Publisher::~Publisher() = default;

Result<std::unique_ptr<Publisher>> Publisher::create(std::string_view topic, TopicConfig config) {
  if (auto named = check_topic_name(topic); !named) return io_failure(named.error());
  // Refused before anything reaches the disk: such a ring cannot be built.
  if (!ring_format::file_length(config.capacity, config.slot_size, config.max_subscribers))
    return io_failure(out_of_range_error());

  const std::string dir = join_path(config.dir, topic);
  if (auto made = create_dir_all(dir); !made) return io_failure(made.error());
  // Locals are released in reverse: the ring, then the log, then the lock.
  auto lock = acquire_producer_lock(topic, dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The log comes first: its next cursor is where this publisher's numbering
  // starts, and the ring must show it before its generation changes.
  std::optional<wal::Wal> log;
  if (config.wal.enabled) {
    auto opened = wal::Wal::open(dir, config.wal);
    if (!opened) return std::unexpected(Error(std::move(opened.error())));
    log = std::move(*opened);
  }
  const std::uint64_t first_cursor = log ? log->pending_cursor() : 0;
  auto created = RingBuffer::create_or_reuse(join_path(dir, kRingFileName), config.capacity, config.slot_size,
                                             config.max_subscribers, first_cursor);
  if (!created) return io_failure(created.error());
  RingWriter ring(std::move(*created));
  // Before the socket exists, so before any subscriber of this publisher
  // hands in a slot index: slots of subscribers that ended without releasing
  // them (killed, crashed, or gone with the whole application) would hold this
  // publisher back for good. A live holder keeps its slot: a subscriber still
  // connecting, one of an earlier publisher, one whose process forked. No
  // client of this publisher held one, so no drop is counted.
  for (std::uint32_t i = 0; i < ring.max_subscribers(); ++i) {
    const std::uint64_t cursor = ring.load_cursor(i);
    if (ring.free_if_holder_gone(i)) log_cursor_slot_freed(topic, i, cursor);
  }

  // Read before the socket exists: every subscriber of this publisher counts
  // itself after this.
  const std::uint64_t connect_count = ring.load_connect_count();
  const std::string socket_path = join_path(dir, kSocketFileName);
  (void)remove_file(socket_path);  // a stale socket file or none; either way bind decides
  auto listener = listen_unix(socket_path);
  if (!listener) return io_failure(listener.error());
  auto admission = Admission::open(std::move(*listener), ring.max_subscribers());
  if (!admission) return io_failure(admission.error());

  log_publisher_created(topic, ring.capacity(), ring.slot_size(), log.has_value(), config.backpressure);
  std::unique_ptr<Publisher> publisher(new Publisher());
  publisher->state_ = std::make_unique<State>(std::move(ring), std::move(*admission), std::move(log), std::move(*lock),
                                              config.backpressure, connect_count, topic);
  return publisher;
}

Result<void> Publisher::publish(std::span<const std::byte> payload) {
  State& s = *state_;
  if (payload.size() > s.ring.slot_size())
    return std::unexpected(Error::MessageTooLarge{payload.size(), s.ring.slot_size()});
  s.accept_if_due();
  if (s.gate.refuses(s.ring)) {
    count_up(s.counters.full_rejected_total, 1);
    return std::unexpected(Error::BusFull{});
  }
  WriteOutcome outcome = s.write_message(payload);
  if (outcome.written) {
    count_up(s.counters.published_total, 1);
    s.broadcast_wakeup();
  }
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

Result<std::size_t> Publisher::publish_many(std::span<const std::span<const std::byte>> payloads) {
  State& s = *state_;
  s.accept_if_due();
  if (payloads.empty()) return 0;
  std::size_t written = 0;
  std::optional<Error> failure;
  for (std::span<const std::byte> payload : payloads) {
    if (payload.size() > s.ring.slot_size()) {
      failure = Error::MessageTooLarge{payload.size(), s.ring.slot_size()};
      break;
    }
    // No wakeup pass fences between the writes of a batch; the fullness
    // check relies on a fence after the last tail store (see Gate).
    if (written > 0 && s.gate.gates()) RingWriter::fence_after_tail_store();
    if (s.gate.refuses(s.ring)) break;
    WriteOutcome outcome = s.write_message(payload);
    if (outcome.written) ++written;
    if (outcome.error) {
      failure = std::move(outcome.error);
      break;
    }
  }
  // Messages written before a failure stay published, counted and signalled.
  if (written > 0) {
    count_up(s.counters.published_total, written);
    s.broadcast_wakeup();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return written;
}

Result<void> Publisher::wait_for_subscribers(std::size_t n, Duration timeout) {
  State& s = *state_;
  const Deadline deadline = Deadline::after(timeout);
  for (;;) {
    if (auto accepted = s.accepting.pass(s.ring, s.clients); !accepted) return accepted;
    if (s.clients.size() >= n) return {};
    if (deadline.passed()) return std::unexpected(Error::ConnectTimeout::for_subscribers());
    sleep_for(kSubscriberPollInterval);
  }
}

TopicStats Publisher::stats() const {
  const State& s = *state_;
  TopicStats stats;
  stats.tail = s.ring.load_tail();
  std::vector<SlotLag> slot_lags = occupied_slot_lags(s.ring, stats.tail);
  stats.lags.reserve(slot_lags.size());
  for (const SlotLag& slot_lag : slot_lags) stats.lags.push_back(slot_lag.second);
  stats.active_subscribers = stats.lags.size();
  stats.connected_sockets = s.clients.size();
  s.counters.fill(stats);
  if (s.log) stats.wal = s.log->stats();
  return stats;
}

std::vector<SlotLag> Publisher::slow_subscribers(std::uint64_t threshold) const {
  std::vector<SlotLag> slow = occupied_slot_lags(state_->ring, state_->ring.load_tail());
  std::erase_if(slow, [threshold](const SlotLag& slot_lag) { return slot_lag.second < threshold; });
  return slow;
}

}  // namespace qorva
