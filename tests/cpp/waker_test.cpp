/*
 * Exercises the wakeup layer between a publisher and its subscribers: a non-blocking,
 * close-on-exec eventfd used as a semaphore, a handshake in which a subscriber sends a cursor
 * index word and its eventfd over a Unix stream socket with SCM_RIGHTS, and a poll that ends on a
 * wakeup unit, a publisher hangup or a deadline. The Handshakes fixture gives each test a fresh
 * temporary directory with a listener bound inside it. A test connects as the subscriber, accepts
 * the queued connection as the publisher and passes it to try_receive_handshake. That call returns
 * an error for a refusal, an empty optional while nothing has arrived, or a Handshake owning the
 * received descriptor. Probe pipes show whether refused descriptors were closed, and the last test
 * forks subscriber processes and drives the publisher's non-blocking accept and handshake loop
 * until all are woken.
 */
#include "waker.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include "support/temp_dir.h"
#include "support/transport_support.h"

namespace qorva {
namespace {

using testing_support::ChildEnd;
using testing_support::ChildProcess;
using testing_support::connect_unix;
using testing_support::send_raw;
using testing_support::TempDir;

using Clock = std::chrono::steady_clock;

// These read the descriptor-flag word and the status-flag word, so tests can check close-on-exec
// and O_NONBLOCK on every descriptor created or received.
bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A pipe whose write end is passed to the publisher: once every copy of that
// end is closed, the read end sees end of file. So it shows whether the
// receiver closed the descriptor it was given.
struct Probe {
  UniqueFd read_end, write_end;
  Probe() {
    int fds[2];
    // The read end must be non-blocking: while any copy of the write end survives, the read in
    // all_copies_closed fails with EAGAIN instead of hanging.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // After our own write end is closed: true when no copy survives anywhere.
  bool all_copies_closed() {
    write_end.reset();
    char c;
    // read returns 0 only at end of file; with a surviving writer and no data it returns -1, so
    // the result is false.
    return ::read(read_end.get(), &c, 1) == 0;
  }
};

// Accept only after connecting: accept_connection yields an empty optional when no connection is
// queued, and accept() counts that as a failure.
class Handshakes : public testing::Test {
 protected:
  using Received = std::expected<std::optional<Handshake>, IoError>;

  void SetUp() override {
    auto l = listen_unix(sock_path_);
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
  }
  UniqueFd connect() {
    auto c = connect_unix(sock_path_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : UniqueFd();
  }
  // The publisher's end of the next queued connection.
  UniqueFd accept() {
    auto accepted = accept_connection(listener_.get());
    EXPECT_TRUE(accepted && *accepted) << "no connection queued";
    return accepted && *accepted ? std::move(**accepted) : UniqueFd();
  }
  // With the default limit of 16, cursor indices 0 to 15 are accepted and 16 is refused.
  Received receive(UniqueFd& connection, std::uint32_t max_subscribers = 16) {
    return try_receive_handshake(connection, max_subscribers);
  }
  // A missing descriptor, a closed peer and a malformed word all give this one refusal text.
  void expect_refused(const Received& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().text(), "expected SCM_RIGHTS");
  }

  TempDir dir_;
  // sock_path_ reads dir_, which is safe only because members are initialized in declaration order
  // and dir_ comes first.
  std::string sock_path_ = dir_.file("signal.sock");
  UniqueFd listener_;
};

// --- The wakeup descriptor ---

TEST(WakeFd, IsASemaphoreNonBlockingCloseOnExec) {
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  EXPECT_TRUE(has_cloexec(wake->get()));
  EXPECT_TRUE(is_nonblocking(wake->get()));
  // An empty counter reports WouldBlock instead of waiting.
  auto empty = read_wakeup(wake->get());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoKind::WouldBlock);
  // Semaphore behaviour: after two writes the counter holds 2, each read takes one unit rather
  // than the whole count, and the third read finds it empty.
  ASSERT_TRUE(write_wakeup(wake->get()));
  ASSERT_TRUE(write_wakeup(wake->get()));
  EXPECT_TRUE(read_wakeup(wake->get()));
  EXPECT_TRUE(read_wakeup(wake->get()));
  auto third = read_wakeup(wake->get());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), IoKind::WouldBlock);
}

TEST(WakeFd, FullCounterRefusesWithoutBlocking) {
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  // This writes the largest value an eventfd counter can hold, so one more unit cannot fit and the
  // non-blocking write must fail with WouldBlock rather than wait.
  std::uint64_t near_full = 0xFFFFFFFFFFFFFFFE;
  ASSERT_EQ(::write(wake->get(), &near_full, 8), 8);
  auto r = write_wakeup(wake->get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::WouldBlock);
}

// --- The handshake ---

TEST_F(Handshakes, WordAndDescriptorArriveAndTheDescriptorWakes) {
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  UniqueFd conn = connect();
  // The subscriber sends cursor index 3 together with its eventfd.
  ASSERT_TRUE(send_fd(conn.get(), wake->get(), 3));
  UniqueFd server = accept();
  EXPECT_TRUE(has_cloexec(server.get()));
  EXPECT_TRUE(is_nonblocking(server.get()));  // no read of it ever waits
  auto got = receive(server);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  Handshake& h = **got;
  EXPECT_EQ(h.cursor_idx, 3u);
  // The received descriptor has a new number in this process but refers to the same eventfd, so a
  // unit written through it appears on wake.
  EXPECT_NE(h.wake_fd.get(), wake->get());
  EXPECT_TRUE(has_cloexec(h.wake_fd.get()));
  EXPECT_TRUE(h.connection);
  EXPECT_FALSE(server);  // moved into the handshake

  // Deadline::now() makes the poll return at once; with no unit and a live peer that is a timeout.
  auto idle = poll_wakeup(wake->get(), conn.get(), Deadline::now());
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind(), IoKind::WouldBlock);
  EXPECT_EQ(idle.error().text(), "poll timeout");
  ASSERT_TRUE(write_wakeup(h.wake_fd.get()));
  EXPECT_TRUE(poll_wakeup(wake->get(), conn.get(), Deadline::after(Duration{1, 0})));
  EXPECT_TRUE(read_wakeup(wake->get()));
  // The single unit was consumed by the previous read, so nothing is left.
  EXPECT_FALSE(read_wakeup(wake->get()));
}

TEST_F(Handshakes, NothingQueuedIsNoConnection) {
  auto accepted = accept_connection(listener_.get());
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->has_value());
}

// A peer that has sent nothing yet is no refusal: its handshake is read
// whenever it comes, however late.
TEST_F(Handshakes, HandshakeNotYetSentIsWaitedForWithoutBlocking) {
  UniqueFd conn = connect();
  UniqueFd server = accept();
  // Three empty receives 20 ms apart: each must return promptly with an empty optional, and none
  // may count as a refusal.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto nothing = receive(server);
    // A read that waited would last until the peer sends; scheduling on a
    // loaded machine delays it by far less than this.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_FALSE(nothing->has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  ASSERT_TRUE(send_fd(conn.get(), wake->get(), 5));
  auto got = receive(server);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->cursor_idx, 5u);
}

TEST_F(Handshakes, PeerThatClosesWithoutSendingIsRefused) {
  // The connection is closed at once but stays queued on the listener. Receiving then sees end of
  // file with no word and refuses it.
  connect().reset();
  UniqueFd server = accept();
  expect_refused(receive(server));
  // The dropped connection was the only one queued.
  auto next = accept_connection(listener_.get());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST_F(Handshakes, MalformedHandshakesAreRefusedAndTheirDescriptorsClosed) {
  struct Case {
    const char* what;
    std::size_t word_bytes;
    int descriptors;
    std::uint32_t word;
  };
  // An accepted handshake is a full 4-byte word with an index below the limit plus its descriptor.
  // Each case breaks one part: no descriptor, a 2- or 1-byte word, index 16 at the limit, index
  // 0xFFFFFFFF, or three descriptors, whereas two are accepted below.
  for (Case c : {Case{"data only", 4, 0, 1}, Case{"short word", 2, 1, 1}, Case{"one byte", 1, 1, 0},
                 Case{"index at max_subscribers", 4, 1, 16}, Case{"index far out", 4, 1, 0xFFFFFFFF},
                 Case{"three descriptors", 4, 3, 1}}) {
    UniqueFd conn = connect();
    // There is one probe per descriptor sent, so after the refusal every descriptor the publisher
    // received can be checked for closing.
    std::vector<Probe> probes(static_cast<std::size_t>(c.descriptors));
    std::vector<int> fds;
    for (auto& p : probes) fds.push_back(p.write_end.get());
    send_raw(conn.get(), c.word_bytes, fds, c.word);
    UniqueFd server = accept();
    expect_refused(receive(server, 16));
    // all_copies_closed drops the probe's own write end first, so any surviving copy can only be
    // the one the publisher received.
    for (auto& p : probes) EXPECT_TRUE(p.all_copies_closed()) << c.what;
  }
}

TEST_F(Handshakes, DescriptorsPastTheFirstAreClosed) {
  UniqueFd conn = connect();
  auto first = create_wake_fd();
  ASSERT_TRUE(first);
  Probe second;
  // The eventfd goes first and a probe pipe second; index 15 is the largest below the limit of 16.
  send_raw(conn.get(), 4, {first->get(), second.write_end.get()}, 15);
  UniqueFd server = accept();
  auto got = receive(server, 16);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->cursor_idx, 15u);
  EXPECT_TRUE(second.all_copies_closed());
  ASSERT_TRUE(write_wakeup((*got)->wake_fd.get()));  // the one taken lives on
  // The unit written through the kept copy arrives on the subscriber's eventfd.
  EXPECT_TRUE(read_wakeup(first->get()));
}

// A wakeup write must never block the publisher nor raise SIGPIPE in it, so
// only a non-blocking eventfd is taken: a pipe or socket fills up (or loses
// its reader), and a blocking eventfd blocks once its counter is full. Each
// other kind is refused once, at the handshake, and closed.
TEST_F(Handshakes, DescriptorsOtherThanANonBlockingEventfdAreRefusedAndClosed) {
  auto expect_not_taken = [&](int fd, const char* what) {
    UniqueFd conn = connect();
    send_raw(conn.get(), 4, {fd}, 1);
    UniqueFd server = accept();
    auto got = receive(server, 16);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind(), IoKind::InvalidData) << what;
    EXPECT_EQ(got.error().text(), "expected a non-blocking eventfd") << what;
  };
  for (bool nonblocking : {false, true}) {
    Probe pipe;
    if (!nonblocking) {
      // Clearing the status flags removes O_NONBLOCK, so the first round offers a blocking pipe.
      ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, 0), 0);
    }
    expect_not_taken(pipe.write_end.get(), nonblocking ? "non-blocking pipe" : "blocking pipe");
    EXPECT_TRUE(pipe.all_copies_closed());

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0, pair), 0);
    UniqueFd mine(pair[0]), theirs(pair[1]);
    // The socket end has no probe, so only the refusal is checked here.
    expect_not_taken(theirs.get(), "socket");
  }
  // This descriptor is a semaphore eventfd but lacks EFD_NONBLOCK, so only its blocking mode
  // disqualifies it.
  UniqueFd blocking_eventfd(::eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC));
  ASSERT_TRUE(blocking_eventfd);
  expect_not_taken(blocking_eventfd.get(), "blocking eventfd");
  // A regular file opened O_NONBLOCK shows that the flag alone is not enough; the descriptor must
  // also be an eventfd.
  UniqueFd file(::open(dir_.file("plain").c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  expect_not_taken(file.get(), "regular file");
}

TEST_F(Handshakes, SendToAClosedPeerFailsWithoutASignal) {
  UniqueFd conn = connect();
  // The publisher's end is closed before any handshake is read.
  accept().reset();  // accept and drop the publisher's end
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  std::expected<void, IoError> r;
  // r starts out as success, and the loop sends at most three times, stopping at the first
  // failure.
  for (int i = 0; i < 3 && r; ++i) r = send_fd(conn.get(), wake->get(), 0);
  ASSERT_FALSE(r);
  // The test process surviving to this check shows that no SIGPIPE was delivered, since that
  // signal's default action ends the process.
  EXPECT_TRUE(r.error().os_errno() == EPIPE || r.error().os_errno() == ECONNRESET) << r.error().text();
}

// --- Waiting ---

TEST(PollWakeup, HangUpWinsOverAPendingUnit) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd sub_end(pair[0]), pub_end(pair[1]);
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  ASSERT_TRUE(write_wakeup(wake->get()));
  // A pending unit with a live peer succeeds even with a zero wait.
  EXPECT_TRUE(poll_wakeup(wake->get(), sub_end.get(), Deadline::now()));
  pub_end.reset();
  // Once the peer closes, the hangup is reported even though a unit is still pending; with
  // Deadline::never, missing it would wait forever.
  auto r = poll_wakeup(wake->get(), sub_end.get(), Deadline::never());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().text(), "publisher disconnected");
}

void ignore_signal(int) {}

TEST(PollWakeup, SignalDoesNotEndTheWait) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: poll fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd sub_end(pair[0]), pub_end(pair[1]);
  auto wake = create_wake_fd();
  ASSERT_TRUE(wake);
  // This is captured on the test thread so the signal lands on the thread blocked in poll_wakeup.
  pthread_t waiter = ::pthread_self();
  // The signal arrives at about 50 ms and interrupts the poll, and a unit follows at about 100 ms.
  // Success means poll_wakeup resumed waiting after EINTR instead of failing.
  std::thread poker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)write_wakeup(wake->get());
  });
  auto r = poll_wakeup(wake->get(), sub_end.get(), Deadline::after(Duration{5, 0}));
  // The old handler is restored only after the join, when no further SIGUSR1 can come from the
  // poker thread.
  poker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(r) << r.error().text();
}

// --- Sockets ---

TEST(UnixSockets, PathsOver107BytesAreRefusedAtBindAndConnect) {
  TempDir dir;
  std::string base = dir.path() + "/";
  // sun_path holds 108 bytes including the terminating NUL, so 107 bytes is the longest usable
  // path.
  std::string longest = base + std::string(107 - base.size(), 's');
  std::string too_long = longest + "s";
  ASSERT_EQ(longest.size(), 107u);
  // Binding and connecting share the same length check and message.
  for (auto make : {listen_unix, connect_unix}) {
    auto r = make(too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "path must be shorter than SUN_LEN");
  }
  auto listener = listen_unix(longest);
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_TRUE(connect_unix(longest));
}

TEST(UnixSockets, ListenerIsNonBlockingAndConnectionsCloseOnExec) {
  TempDir dir;
  auto listener = listen_unix(dir.file("signal.sock"));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(is_nonblocking(listener->get()));
  EXPECT_TRUE(has_cloexec(listener->get()));
  auto conn = connect_unix(dir.file("signal.sock"));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(has_cloexec(conn->get()));
  // Connections from connect_unix stay blocking, unlike the listener.
  EXPECT_FALSE(is_nonblocking(conn->get()));
  auto nobody = connect_unix(dir.file("absent.sock"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), IoKind::NotFound);
  // An embedded NUL would silently cut the path short, so it is refused.
  auto nul = listen_unix(dir.file("a") + std::string(1, '\0') + "b");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "file name contained an unexpected NUL byte");
}

// Subscribers in other processes hand over their eventfds; the publisher
// wakes each through the descriptor it received.
TEST(WakerConcurrent, ForkedSubscribersHandshakeAndAreWoken) {
  TempDir dir;
  const std::string path = dir.file("signal.sock");
  auto listener = listen_unix(path);
  ASSERT_TRUE(listener);
  constexpr std::uint32_t kSubscribers = 8;
  std::vector<ChildProcess> children;
  for (std::uint32_t k = 0; k < kSubscribers; ++k) {
    // Each child makes its own eventfd, connects and sends its index k. It exits with 2 on a setup
    // or send failure and with 3 if no unit arrives within 10 s.
    children.emplace_back([&, k] {
      auto wake = create_wake_fd();
      auto conn = connect_unix(path);
      if (!wake || !conn || !send_fd(conn->get(), wake->get(), k)) return 2;
      if (!poll_wakeup(wake->get(), conn->get(), Deadline::after(Duration{10, 0})) || !read_wakeup(wake->get()))
        return 3;
      return 0;
    });
  }
  std::vector<Handshake> accepted;
  std::vector<UniqueFd> pending;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Each round takes at most one new connection and retries every silent one, since a child may
  // connect before it sends. A 1 ms pause between rounds keeps the loop from spinning.
  while (accepted.size() < kSubscribers && Clock::now() < deadline) {
    auto queued = accept_connection(listener->get());
    ASSERT_TRUE(queued) << queued.error().text();
    if (queued->has_value()) pending.push_back(std::move(**queued));
    for (auto it = pending.begin(); it != pending.end();) {
      // The limit is kSubscribers, so indices 0 to 7 are valid.
      auto got = try_receive_handshake(*it, kSubscribers);
      ASSERT_TRUE(got) << got.error().text();
      if (!got->has_value()) {
        ++it;
        continue;
      }
      accepted.push_back(std::move(**got));
      it = pending.erase(it);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(accepted.size(), kSubscribers);
  // seen ensures that each index arrives exactly once across the eight handshakes.
  std::vector<bool> seen(kSubscribers);
  for (auto& h : accepted) {
    EXPECT_FALSE(seen[h.cursor_idx]);
    seen[h.cursor_idx] = true;
    EXPECT_TRUE(write_wakeup(h.wake_fd.get()));
  }
  // Exit 0 means the child received the unit written through the descriptor the publisher took.
  for (ChildProcess& child : children) EXPECT_EQ(child.wait(std::chrono::seconds(20)), ChildEnd::exited(0));
}

}  // namespace
}  // namespace qorva
