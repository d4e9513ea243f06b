/*
 * Tests ChildProcess and run_in_child, which fork a child to run a body and report how it ended as
 * a ChildEnd. The cases cover exit codes, exceptions mapped to kChildThrew, signals, a timeout
 * that kills the child and records a nonfatal failure, explicit kill, destruction and ptrace stops
 * seen through wait_stop. Once a child is reaped, pid() is -1 and a later wait reports the same
 * end again.
 */
#include "support/child_process.h"

#include <sys/ptrace.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qorva::testing_support {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::function<int()> body;
    ChildEnd want;
  };
  const Case cases[] = {
      {"returns 0", [] { return 0; }, ChildEnd::exited(0)},
      {"returns 7", [] { return 7; }, ChildEnd::exited(7)},
      {"ends itself with _exit", []() -> int { ::_exit(5); }, ChildEnd::exited(5)},
      {"throws", []() -> int { throw std::runtime_error("in the child"); }, ChildEnd::exited(kChildThrew)},
      {"throws something odd", []() -> int { throw 42; }, ChildEnd::exited(kChildThrew)},
      {"killed by a signal", [] { return ::raise(SIGTERM); }, ChildEnd::killed_by(SIGTERM)},
  };
  // The case name is streamed into the message, so a mismatch says which case failed.
  for (const Case& c : cases) EXPECT_EQ(run_in_child(c.body, 10s), c.want) << c.name;
}

// The child never returns into the test: what the parent does after the
// fork runs once.
TEST(ChildProcess, BodyRunsOnlyInTheChild) {
  int runs = 0;
  ChildProcess child([&] {
    ++runs;
    return runs == 1 ? 0 : 1;
  });
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait(10s), ChildEnd::exited(0));
  // The child increments its own copy of runs, so it returns 0, while the parent's copy stays 0.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.wait(10s), ChildEnd::exited(0));  // told again once reaped
}

TEST(ChildProcess, AChildStillRunningAtTheTimeoutIsKilledAndFails) {
  ChildEnd end;
  // pause() never returns, so the 50 ms bound expires, and the kill is reported as a nonfatal
  // failure whose text is matched.
  EXPECT_NONFATAL_FAILURE(end = run_in_child([] { return ::pause(); }, 50ms), "still running after 50 ms; killed");
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(end.signal, SIGKILL);
}

TEST(ChildProcess, KillEndsARunningChildAndReportsAnEarlierExit) {
  ChildProcess sleeper([] { return ::pause(); });
  const pid_t pid = sleeper.pid();
  EXPECT_EQ(sleeper.kill(), ChildEnd::killed_by(SIGKILL));
  // Signal 0 only checks that the process exists, and that check fails once it is reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more

  ChildProcess quick([] { return 3; });
  siginfo_t ended{};
  // WNOWAIT waits for the exit without reaping, so kill() finds the child already ended and
  // reports exit 3 rather than SIGKILL.
  ASSERT_EQ(::waitid(P_PID, quick.pid(), &ended, WEXITED | WNOWAIT), 0);  // exited, not yet reaped
  EXPECT_EQ(quick.kill(), ChildEnd::exited(3));
}

TEST(ChildProcess, DestructionKillsAndReapsAChildNotWaitedFor) {
  pid_t pid = -1;
  // The temporary is destroyed at the end of this statement, after pid() was read.
  pid = ChildProcess([] { return ::pause(); }).pid();  // destroyed at once
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

// A traced child that stops once at its start, then runs `rest`.
ChildProcess traced(int (*rest)()) {
  return ChildProcess([rest] {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    return rest();
  });
}

TEST(ChildProcess, WaitStopSeesEachStopThenTheEnd) {
  ChildProcess child = traced([] { return 4; });
  const std::optional<int> stop = child.wait_stop(10s);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(WIFSTOPPED(*stop));
  EXPECT_EQ(WSTOPSIG(*stop), SIGSTOP);
  ASSERT_EQ(::ptrace(PTRACE_CONT, child.pid(), nullptr, 0), 0);
  // After continuing, the child exits without stopping again, so there is no stop, but wait still
  // reports exit 4.
  EXPECT_EQ(child.wait_stop(10s), std::nullopt);
  EXPECT_EQ(child.wait(10s), ChildEnd::exited(4));
}

TEST(ChildProcess, ATracedChildThatNeverStopsIsKilledAndFails) {
  ChildProcess child = traced([] { return ::pause(); });
  ASSERT_TRUE(child.wait_stop(10s));
  ASSERT_EQ(::ptrace(PTRACE_CONT, child.pid(), nullptr, 0), 0);
  std::optional<int> stop;
  EXPECT_NONFATAL_FAILURE(stop = child.wait_stop(50ms), "did not stop within 50 ms; killed");
  EXPECT_EQ(stop, std::nullopt);
  // wait_stop also reaped the child it killed.
  EXPECT_EQ(child.pid(), -1);
}

}  // namespace
}  // namespace qorva::testing_support
