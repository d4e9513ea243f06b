// Core benchmark: one-way latency and throughput between processes, and the
// publisher's own cost per message. Prints one `name: value unit` line per
// figure. Not a test: nothing here asserts a timing.
//
// Method: each subscriber process receives with the blocking receive (or, for
// latency_spin and throughput_64b_spin, spins on the non-blocking one) and
// checks that every message carries the next sequence number; the publisher
// publishes one message per call and backs off briefly on a full ring.
// Latency runs are paced with gaps of 500 us, ten times the longest a
// blocking receive watches the ring before it sleeps, so that their figure is
// a real wake. Throughput runs and the publisher's costs are untimed per
// message, last about a second or less, and report the median of five
// repeats beside their range: where the scheduler places the processes
// changes the cost of every shared cache line they pass, by up to three times
// on a VM. Log-off and log-on runs take turns, so that a change in the
// machine's load falls on both alike, and each ratio's range comes from the
// pairs of one repeat.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "disk_floor.h"
#include "subscriber.h"

namespace {

using qorva::Bus;
using qorva::BusConfig;
using qorva::Duration;

std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench: %s failed\n", what);
  std::exit(1);
}

// Every message carries its send time (when timed) and its sequence number.
constexpr std::size_t kSentAtOffset = 0;
constexpr std::size_t kSeqOffset = 8;

struct Options {
  std::size_t payload = 64;  // at least 16
  std::uint64_t count = 100'000;
  int subscribers = 1;
  bool wal = false;
  bool spin = false;         // subscribers spin on the non-blocking receive
  std::uint64_t gap_ns = 0;  // publisher pause between messages (0: flat out)
  // Stamp every message with its send time and collect the latencies; off for
  // throughput runs, which would otherwise time the clock reads as well.
  bool timed = true;
};

// What one subscriber process reports back through a pipe.
struct Report {
  std::uint64_t received = 0;
  std::uint64_t first_ns = 0;
  std::uint64_t last_ns = 0;
  std::uint64_t p50_ns = 0;
  std::uint64_t p99_ns = 0;
};

// One run: the reports of every subscriber and the publisher's wakeup writes.
struct Run {
  std::vector<Report> reports;
  std::uint64_t wakeups = 0;
};

BusConfig config_for(const std::string& base, const Options& o) {
  BusConfig c;
  c.base_dir = base;
  c.wal.enabled = o.wal;
  c.slot_size = static_cast<std::uint32_t>(std::max<std::size_t>(o.payload, 64));
  c.capacity = o.payload > 4096 ? 256 : 4096;
  return c;
}

std::uint64_t word_at(const std::vector<std::byte>& m, std::size_t offset) {
  std::uint64_t v = 0;
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}

// A blocking receive as a C++ caller makes it: the next message into `buf`,
// waiting as long as it takes, the waits run in place.
qorva::Subscriber::Received receive_blocking(qorva::Subscriber& sub, std::vector<std::byte>& buf) {
  qorva::Subscriber::BlockingSteps in_place;
  return sub.receive(qorva::Subscriber::Sink::growing(buf), qorva::Deadline::never(), in_place);
}

void receive_next(qorva::Subscriber& sub, const Options& o, std::vector<std::byte>& buf, std::uint64_t seq) {
  if (o.spin) {
    while (!sub.try_receive_deferring_error(buf)) {
    }
  } else if (auto got = receive_blocking(sub, buf); !got) {
    const auto* io = got.error().get_if<qorva::Error::Io>();
    std::fprintf(stderr, "bench: receive of message %llu: %s\n", static_cast<unsigned long long>(seq),
                 io != nullptr ? io->error.text().c_str() : "not an I/O error");
    die("receive");
  }
  if (buf.size() != o.payload || word_at(buf, kSeqOffset) != seq) die("sequence check");
}

Report run_subscriber(const std::string& base, const Options& o) {
  Bus bus = Bus::with_config("bench", config_for(base, o));
  // From the first message, which the sequence check expects.
  auto sub = bus.subscribe_from_timeout("t", 0, Duration{10, 0});
  if (!sub) die("subscribe");
  std::vector<std::byte> buf;
  std::vector<std::uint64_t> latencies;
  latencies.reserve(o.count);
  Report r;
  while (r.received < o.count) {
    receive_next(**sub, o, buf, r.received);
    if (o.timed || r.received == 0 || r.received + 1 == o.count) {
      std::uint64_t t = now_ns();
      if (o.timed) latencies.push_back(t - word_at(buf, kSentAtOffset));
      if (r.received == 0) r.first_ns = t;
      r.last_ns = t;
    }
    ++r.received;
  }
  if (o.timed) {
    std::sort(latencies.begin(), latencies.end());
    r.p50_ns = latencies[latencies.size() / 2];
    r.p99_ns = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

// Publishes through the topic's publisher itself, not the bus's lookup by
// name; returns the wakeups it wrote.
std::uint64_t run_publisher(const std::string& base, const Options& o) {
  Bus bus = Bus::with_config("bench", config_for(base, o));
  auto publisher = bus.create_publisher("t");
  if (!publisher) die("create_publisher");
  if (!(*publisher)->wait_for_subscribers(static_cast<std::size_t>(o.subscribers), Duration{10, 0}))
    die("wait_for_subscribers");
  std::vector<std::byte> payload(o.payload, std::byte{0x5a});
  for (std::uint64_t i = 0; i < o.count; ++i) {
    if (o.gap_ns != 0) {
      std::uint64_t until = now_ns() + o.gap_ns;
      while (now_ns() < until) {
      }
    }
    std::memcpy(payload.data() + kSeqOffset, &i, sizeof i);
    for (;;) {
      if (o.timed) {
        std::uint64_t t = now_ns();
        std::memcpy(payload.data() + kSentAtOffset, &t, sizeof t);
      }
      auto r = (*publisher)->publish(payload);
      if (r) break;
      if (!r.error().get_if<qorva::Error::BusFull>()) die("publish");
      // A full ring waits for the subscriber: back off rather than keep
      // pulling its cursor's cache line away from it.
      for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    }
  }
  return (*publisher)->stats().wakeups_sent_total;
}

// Runs the publisher here and each subscriber in a process of its own.
Run run_group(const Options& o) {
  char dir[] = "/tmp/qorva-bench-XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  std::string base = dir;
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int s = 0; s < o.subscribers; ++s) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
      close(fds[0]);
      Report r = run_subscriber(base, o);
      if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    children.push_back(child);
    pipes.push_back(fds[0]);
  }
  Run run;
  run.wakeups = run_publisher(base, o);
  for (std::size_t s = 0; s < children.size(); ++s) {
    Report r;
    if (read(pipes[s], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) die("subscriber report");
    close(pipes[s]);
    int status = 0;
    waitpid(children[s], &status, 0);
    run.reports.push_back(r);
  }
  std::string rm = "rm -rf " + base;
  if (std::system(rm.c_str()) != 0) die("cleanup");
  return run;
}

// Messages per second, each delivered to every subscriber: from the first
// receive of any subscriber to the last of the slowest.
double per_second(const Run& run) {
  std::uint64_t first = ~std::uint64_t{0}, last = 0, received = ~std::uint64_t{0};
  for (const Report& r : run.reports) {
    first = std::min(first, r.first_ns);
    last = std::max(last, r.last_ns);
    received = std::min(received, r.received);
  }
  double secs = static_cast<double>(last - first) / 1e9;
  return secs > 0 ? static_cast<double>(received - 1) / secs : 0.0;
}

// One figure's repeats, in the order they ran.
using Repeats = std::vector<double>;

// One untimed throughput run: messages per second and the publisher's wakeup
// writes per message.
struct Throughput {
  double per_second = 0;
  double wakeups_per_message = 0;
};

Throughput throughput(Options o) {
  o.timed = false;
  Run run = run_group(o);
  return {per_second(run), static_cast<double>(run.wakeups) / static_cast<double>(o.count)};
}

// `runs` throughput runs of each of `cases`, taking turns; [case][repeat].
std::vector<std::vector<Throughput>> throughput_in_turns(const std::vector<Options>& cases, int runs) {
  std::vector<std::vector<Throughput>> results(cases.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t c = 0; c < cases.size(); ++c) results[c].push_back(throughput(cases[c]));
  return results;
}

Repeats rates(const std::vector<Throughput>& runs, double scale) {
  Repeats v;
  for (const Throughput& t : runs) v.push_back(t.per_second * scale);
  return v;
}

Repeats wakeups(const std::vector<Throughput>& runs) {
  Repeats v;
  for (const Throughput& t : runs) v.push_back(t.wakeups_per_message);
  return v;
}

// Each repeat's `top` over its `bottom`.
Repeats ratios(const Repeats& top, const Repeats& bottom) {
  Repeats v;
  for (std::size_t i = 0; i < top.size(); ++i) v.push_back(top[i] / bottom[i]);
  return v;
}

double median(Repeats v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Publisher's own cost per message with no subscriber attached.
double publish_ns(std::size_t payload, bool wal, std::uint64_t count) {
  char dir[] = "/tmp/qorva-bench-XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  Options o;
  o.payload = payload;
  o.wal = wal;
  double ns = 0;
  {
    Bus bus = Bus::with_config("bench", config_for(dir, o));
    auto publisher = bus.create_publisher("t");
    if (!publisher) die("create_publisher");
    std::vector<std::byte> data(payload, std::byte{1});
    if (!(*publisher)->publish(data)) die("publish");
    std::uint64_t start = now_ns();
    for (std::uint64_t i = 0; i < count; ++i)
      if (!(*publisher)->publish(data)) die("publish");
    ns = static_cast<double>(now_ns() - start) / static_cast<double>(count);
  }
  std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) die("cleanup");
  return ns;
}

void line(const char* name, double value, const char* unit, int decimals = 2) {
  std::printf("%s: %.*f%s%s\n", name, decimals, value, *unit != '\0' ? " " : "", unit);
}

// The median of a figure's repeats, then `<name>_range: lo-hi`.
void lines(const char* name, const Repeats& repeats, const char* unit, int decimals = 2) {
  line(name, median(repeats), unit, decimals);
  auto [lo, hi] = std::minmax_element(repeats.begin(), repeats.end());
  std::printf("%s_range: %.*f-%.*f%s%s\n", name, decimals, *lo, decimals, *hi, *unit != '\0' ? " " : "", unit);
}

// A ratio, then the range of the repeats' own ratios.
void ratio_lines(const char* name, double value, const Repeats& each) {
  line(name, value, "x");
  auto [lo, hi] = std::minmax_element(each.begin(), each.end());
  std::printf("%s_range: %.2f-%.2f x\n", name, *lo, *hi);
}

// Which figures to measure: every one, or those whose names start with one of
// the given prefixes.
struct Selection {
  std::vector<std::string> prefixes;
  bool wants(const char* name) const {
    if (prefixes.empty()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return std::strncmp(name, p.c_str(), p.size()) == 0; });
  }
};

// The publisher's cost per message with the log off and on (those wanted),
// taking turns.
void publish_off_on(const Selection& only, const char* off_name, const char* on_name, std::size_t payload,
                    std::uint64_t count, int runs) {
  bool want_off = only.wants(off_name), want_on = only.wants(on_name);
  Repeats off, on;
  for (int i = 0; i < runs; ++i) {
    if (want_off) off.push_back(publish_ns(payload, false, count));
    if (want_on) on.push_back(publish_ns(payload, true, count));
  }
  if (want_off) lines(off_name, off, "ns");
  if (want_on) lines(on_name, on, "ns");
}

// The log's cost per 64 KiB message against the floor under it: the publish
// without the log plus the bare write-and-sync loop of the same record
// (disk_floor.h). The three take turns; each figure is the median of `runs`.
void publish_wal_over_floor(std::uint64_t count, int runs) {
  Repeats off, bare, on;
  for (int i = 0; i < runs; ++i) {
    off.push_back(publish_ns(65536, false, count));
    bare.push_back(bench::floor_ns_per_record("/tmp", 65536 + 28, count));
    on.push_back(publish_ns(65536, true, count));
  }
  lines("bare_write_ns_64k", bare, "ns");
  Repeats off_and_bare;
  for (std::size_t i = 0; i < off.size(); ++i) off_and_bare.push_back(off[i] + bare[i]);
  ratio_lines("ratio_publish_64k_wal_floor", median(on) / (median(off) + median(bare)), ratios(on, off_and_bare));
}

}  // namespace

int main(int argc, char** argv) {
  // `--quick` shortens every run for a smoke test; other arguments select
  // figures by name prefix (`bench/core throughput_64b_wal publish_ns`).
  bool quick = false;
  Selection only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      only.prefixes.emplace_back(argv[i]);
    }
  }
  std::uint64_t scale = quick ? 20 : 1;
  int runs = quick ? 1 : 5;

  Options latency;
  latency.count = 4'000 / scale;
  latency.gap_ns = 500'000;
  if (only.wants("latency_block")) {
    Report blocking = run_group(latency).reports[0];
    line("latency_block_p50", blocking.p50_ns / 1e3, "us");
    line("latency_block_p99", blocking.p99_ns / 1e3, "us");
  }
  // The same with the log on, its default: what the log adds to a wake.
  Options latency_wal = latency;
  latency_wal.wal = true;
  if (only.wants("latency_block_wal")) {
    Report blocking = run_group(latency_wal).reports[0];
    line("latency_block_wal_p50", blocking.p50_ns / 1e3, "us");
    line("latency_block_wal_p99", blocking.p99_ns / 1e3, "us");
  }
  latency.spin = true;
  if (only.wants("latency_spin")) {
    Report spinning = run_group(latency).reports[0];
    line("latency_spin_p50", spinning.p50_ns / 1e3, "us");
    line("latency_spin_p99", spinning.p99_ns / 1e3, "us");
  }

  // Runs of about a second or less on an 8-core machine; the logged ones
  // stay within the log's retention limit (1 GiB), so that no run pays for
  // deleting segments.
  Options small;
  small.count = 4'000'000 / scale;
  Options small_4subs = small;
  small_4subs.subscribers = 4;
  Options small_spin = small;
  small_spin.spin = true;
  Options large;
  large.payload = 64 * 1024;
  large.count = 200'000 / scale;
  Options small_wal = small;
  small_wal.wal = true;
  Options large_wal = large;
  large_wal.wal = true;
  large_wal.count = 15'000 / scale;

  // Log-off and log-on throughput, taking turns, and the log's cost as their
  // ratio; the log-off one with the publisher's wakeup writes per message, if
  // named (a subscriber that keeps up should never need one). `unit_scale` turns
  // messages per second into `unit`.
  auto off_on = [&](const Options& off, const Options& on, const char* off_name, const char* on_name,
                    const char* wakeups_name, const char* ratio_name, double unit_scale, const char* unit) {
    bool ratio = only.wants(ratio_name), want_off = only.wants(off_name), want_on = only.wants(on_name);
    if (!ratio && !want_off && !want_on) return;
    std::vector<Options> cases;
    if (ratio || want_off) cases.push_back(off);
    if (ratio || want_on) cases.push_back(on);
    auto t = throughput_in_turns(cases, runs);
    if (want_off) {
      lines(off_name, rates(t[0], unit_scale), unit);
      if (wakeups_name != nullptr) lines(wakeups_name, wakeups(t[0]), "", 4);
    }
    if (want_on) lines(on_name, rates(t.back(), unit_scale), unit);
    if (ratio) {
      Repeats off_rates = rates(t[0], 1), on_rates = rates(t[1], 1);
      ratio_lines(ratio_name, median(on_rates) / median(off_rates), ratios(on_rates, off_rates));
    }
  };
  off_on(small, small_wal, "throughput_64b", "throughput_64b_wal", "wakeups_per_message_64b", "wal_ratio_64b", 1e-6,
         "Mmsg/s");
  if (only.wants("throughput_64b_4subs")) {
    auto t = throughput_in_turns({small_4subs}, runs);
    lines("throughput_64b_4subs", rates(t[0], 1e-6), "Mmsg/s");
    lines("wakeups_per_message_64b_4subs", wakeups(t[0]), "", 4);
  }
  // The same stream to a subscriber that spins on the non-blocking receive:
  // no wakeups, so this is what the ring itself carries.
  if (only.wants("throughput_64b_spin"))
    lines("throughput_64b_spin", rates(throughput_in_turns({small_spin}, runs)[0], 1e-6), "Mmsg/s");
  off_on(large, large_wal, "throughput_64k", "throughput_64k_wal", nullptr, "wal_ratio_64k", 65536 / 1e9, "GB/s");

  // The publisher's own cost, log off and on; the log holds every 64-byte
  // record of the logged run (92 bytes each) within its retention limit.
  publish_off_on(only, "publish_ns_64b", "publish_ns_64b_wal", 64, 8'000'000 / scale, runs);
  // The same for 64 KiB messages, which separates the log's cost per byte
  // from the subscriber's.
  publish_off_on(only, "publish_ns_64k", "publish_ns_64k_wal", 65536, 15'000 / scale, runs);
  if (only.wants("bare_write_ns_64k") || only.wants("ratio_publish_64k_wal_floor"))
    publish_wal_over_floor(15'000 / scale, runs);
  return 0;
}
