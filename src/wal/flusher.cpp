#include "wal/flusher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qorva::wal {

// A file written out and the cursor below which it then held every record.
struct SyncTarget {
  std::shared_ptr<WritableFile> file;
  std::uint64_t cursor = 0;
};

// What the sync thread does next: sync a target handed over, or run a pass
// of its own (while the log is idle).
struct SyncWork {
  std::optional<SyncTarget> target;
  bool own_pass = false;
};

namespace {

// A condition variable's timed wait takes a std::chrono duration; no wait
// here is longer than a second.
std::chrono::nanoseconds wait_length(Duration d) {
  return std::chrono::nanoseconds(std::min(d, Duration{1, 0}).saturating_nanos());
}

}  // namespace

// What the two threads tell each other. The write-out thread hands over at
// most one target at a time: a newer one replaces the one still waiting, as
// syncing the newest is enough. An fdatasync covers everything written to its
// file before it, and every segment sealed since an older target was
// fdatasynced by its rotation, under the log's mutex, before the next segment
// took records.
//
// While the log is idle (`next_pass` set), the sync thread runs the passes
// itself, one per interval, and the write-out thread rests.
struct SyncHandOver {
  Mutex mutex;
  std::condition_variable_any to_sync;       // a target, the start of idle passes, the close
  std::condition_variable_any to_write_out;  // the close
  std::optional<SyncTarget> pending QORVA_GUARDED_BY(mutex);
  std::optional<Deadline> next_pass QORVA_GUARDED_BY(mutex);
  bool closed QORVA_GUARDED_BY(mutex) = false;

  void put(SyncTarget target) QORVA_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      pending = std::move(target);
    }
    to_sync.notify_one();
  }
  // The log is idle: the sync thread syncs `target`, if any, and runs a pass
  // of its own at `first` and every interval after it.
  void go_idle(std::optional<SyncTarget> target, Deadline first) QORVA_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      if (target) pending = std::move(target);
      next_pass = first;
    }
    to_sync.notify_one();
  }
  // Appends came: the write-out thread runs the passes again. The sync thread
  // need not be woken; its next timed wake finds out.
  void go_busy() QORVA_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    next_pass.reset();
  }
  // Drops what is pending: a log being torn down syncs its active segment
  // itself.
  void close() QORVA_EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      closed = true;
    }
    to_sync.notify_one();
    to_write_out.notify_one();
  }
  // Sync thread: blocks for the next work; none once closed.
  std::optional<SyncWork> take(Duration interval) QORVA_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    for (;;) {
      if (closed) return std::nullopt;
      if (pending) return SyncWork{std::exchange(pending, std::nullopt), false};
      if (!next_pass) {
        to_sync.wait(mutex);
      } else if (!next_pass->passed()) {
        to_sync.wait_for(mutex, wait_length(next_pass->remaining()));
      } else {
        // Counted from now, not from the pass due, like the write-out thread's.
        next_pass = Deadline::after(interval);
        return SyncWork{std::nullopt, true};
      }
    }
  }
  // Write-out thread: rests for `d`; false once closed.
  bool rest(Duration d) QORVA_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    if (!closed) to_write_out.wait_for(mutex, wait_length(d));
    return !closed;
  }
};

namespace {

constexpr Duration kMaxFlusherSleep = Duration::from_millis(50);
// How often the write-out thread of an idle log looks for appends. The sync
// thread's own passes write appends out within an interval; this look
// matters while one of its syncs is slow, and bounds how long records wait
// for their write-out then (readers catching up from the files wait about a
// second for one).
constexpr Duration kIdleLook = Duration::from_millis(100);

bool running(const LogState& state) {
  return !state.stop.load(std::memory_order_acquire) && !state.flusher_dead.load(std::memory_order_acquire);
}

// What a pass found under the log's lock.
struct WrittenOut {
  std::optional<SyncTarget> target;  // none without an active segment
  // The cursor the next append must carry: only appends give a pass work, so
  // a pass that finds the one before it found has nothing new to write out.
  std::uint64_t appended_to = 0;
};

// One pass's work under the lock: writes the buffer out and gives the target
// of a sync that covers it. The target holds the segment's file, so a
// rotation may close the writer meanwhile and its sync still covers exactly
// the records below the cursor. It takes no descriptor and no memory: only a
// failed write-out or sync ends the threads. Empty when the write-out failed.
std::optional<WrittenOut> write_out(LogState& state) QORVA_EXCLUDES(state.mutex) {
  MutexLock lock(state.mutex);
  WrittenOut done{std::nullopt, state.pending_cursor.load(std::memory_order_relaxed)};
  auto& writer = state.writer;
  if (!writer) return done;
  if (!writer->file().write_out()) return std::nullopt;
  done.target = SyncTarget{writer->file().shared_file(), writer->pending_cursor()};
  return done;
}

// Syncs outside the log's mutex, so an append never waits for the disk.
bool sync(LogState& state, const SyncTarget& target) {
  if (!target.file->sync()) return false;
  state.advance_durable(target.cursor);
  state.flushes_total.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Rests while the log stays idle. True once something was appended (the
// passes are the write-out thread's again), false once stopped or failed.
bool rest_while_idle(LogState& state, SyncHandOver& hand_over, std::uint64_t appended_to) {
  while (hand_over.rest(kIdleLook) && running(state)) {
    if (state.pending_cursor.load(std::memory_order_acquire) != appended_to) return true;
  }
  return false;
}

// Keeps to the interval whatever a sync costs; ends once stopped or when
// either thread failed. A pass that finds nothing appended since the last one
// leaves the passes to the sync thread until something is.
void write_out_loop(LogState& state, SyncHandOver& hand_over, Duration interval) {
  Deadline next = Deadline::after(interval);
  std::optional<std::uint64_t> last_appended_to;
  while (running(state)) {
    if (!next.passed()) {
      // Short enough to see a stop soon.
      sleep_until(std::min(next, Deadline::after(kMaxFlusherSleep)));
      continue;
    }
    next = Deadline::after(interval);
    std::optional<WrittenOut> pass = write_out(state);
    if (!pass) {
      state.flusher_dead.store(true, std::memory_order_release);
      return;
    }
    if (last_appended_to != pass->appended_to) {
      last_appended_to = pass->appended_to;
      if (pass->target) hand_over.put(std::move(*pass->target));
      continue;
    }
    hand_over.go_idle(std::move(pass->target), next);
    if (!rest_while_idle(state, hand_over, pass->appended_to)) return;
    hand_over.go_busy();
    next = Deadline::now();
  }
}

void sync_loop(LogState& state, SyncHandOver& hand_over, Duration interval) {
  while (auto work = hand_over.take(interval)) {
    if (work->own_pass) {
      std::optional<WrittenOut> pass = write_out(state);
      if (!pass) {
        state.flusher_dead.store(true, std::memory_order_release);
        return;
      }
      work->target = std::move(pass->target);
    }
    if (work->target && !sync(state, *work->target)) {
      state.flusher_dead.store(true, std::memory_order_release);
      return;
    }
  }
}

void run_write_out(std::shared_ptr<LogState> state, std::shared_ptr<SyncHandOver> hand_over, Duration interval) {
  try {
    write_out_loop(*state, *hand_over, interval);
  } catch (...) {
    state->flusher_dead.store(true, std::memory_order_release);
  }
  hand_over->close();  // nothing more to sync: the sync thread ends too
}

void run_sync(std::shared_ptr<LogState> state, std::shared_ptr<SyncHandOver> hand_over, Duration interval) {
  try {
    sync_loop(*state, *hand_over, interval);
  } catch (...) {
    state->flusher_dead.store(true, std::memory_order_release);
  }
}

}  // namespace

Flusher::Flusher(std::shared_ptr<LogState> state, Duration interval)
    : state_(std::move(state)), hand_over_(std::make_shared<SyncHandOver>()) {
  try {
    sync_thread_ = std::make_unique<std::thread>(run_sync, state_, hand_over_, interval);
    write_out_thread_ = std::make_unique<std::thread>(run_write_out, state_, hand_over_, interval);
  } catch (const std::system_error&) {
    stop();
    throw std::runtime_error("failed to spawn thread");
  }
}

Flusher::~Flusher() {
  if (sync_thread_) stop();
}

void Flusher::stop() {
  state_->stop.store(true, std::memory_order_release);
  hand_over_->close();  // wakes a resting thread; the write-out thread closes it too
  if (write_out_thread_) write_out_thread_->join();
  if (sync_thread_) sync_thread_->join();
}

void Flusher::abandon() {
  (void)write_out_thread_.release();
  (void)sync_thread_.release();
  // Its copies of the mutex and the condition variable may be in use by a
  // thread that does not exist here: destroying them could block for good.
  (void)new std::shared_ptr<SyncHandOver>(std::move(hand_over_));
}

}  // namespace qorva::wal
