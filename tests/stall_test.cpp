// Each wait of a run ends on the tick that its rule says: the write and the
// drain on a held line, the wait for a turn behind a stopped run or another
// program's lock, and an open that the device keeps refusing. Counted in the
// run's own sleeps from the first that the test sees: a tick ends each call,
// and a wait that never moves sleeps once for each.
#include "harness.hpp"
#include "ticks.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string portcmd = programPath("PORTCMD_TEST_PORTCMD", PORTCMD_PATH);
const std::string notTaken = "portcmd: the command was not sent: the line did not take it "
                             "(is flow control on and the device not ready?)\n";
const std::string openRefused = "open_port: Unable to open - @: Resource temporarily unavailable\n"
                                "portcmd: writing the command failed: Bad file descriptor";

struct StallCase {
    const char* name;
    // Its sleeps from the rule's bound: one in each call, that is one for
    // each tick of the bound and one for the call after it, on which a wait
    // is judged (and one more where the wait first saw progress); then one
    // in the close of the node.
    long sleeps;
    std::string err; // after the echo; @ for the node's path
    std::function<Result(Pty&)> play;
};

std::ostream& operator<<(std::ostream& out, const StallCase& c) { return out << c.name; }

Result heldWrite(Pty& pty)
{
    pty.sendXoff();
    Process process({portcmd, pty.name()});
    process.waitUntilBlockedInWrite();
    return process.finish();
}

Result heldDrain(Pty& pty)
{
    Process process({portcmd, pty.name()}, withFault(Fault::DrainNeverReturns));
    process.waitUntilBlockedIn(SYS_ioctl);
    return process.finish(&pty);
}

Result behindAStoppedRun(Pty& pty)
{
    Process holder({portcmd, pty.name(), longCommand(120000)});
    if (!holder.stopInWrite()) {
        return {};
    }
    Process process({portcmd, pty.name()});
    process.waitUntilBlockedIn(SYS_fcntl);
    Result result = process.finish();
    kill(holder.pid(), SIGCONT);
    [[maybe_unused]] const Result its = holder.finish(&pty);
    return result;
}

Result behindAnotherProgramsLock(const Pty& pty)
{
    const int other = heldLock(pty.path());
    if (other == -1) {
        return {};
    }
    Process process({portcmd, pty.name()});
    process.waitUntilBlockedIn(SYS_fcntl);
    Result result = process.finish();
    close(other);
    return result;
}

// Every open of the node fails with EAGAIN, as a terminal's does that meets
// the end of another's close; `tick`: with a tick pending, as the kernel's
// open then fails, else at once.
Answerer::Rule refusingOpens(bool tick)
{
    return [tick](const Call& call) {
        Answer answer;
        if ((call.args[2] & O_NOCTTY) != 0) {
            answer.kind = Answer::Kind::Return;
            answer.error = EAGAIN;
            answer.signalFirst = tick ? SIGALRM : 0;
        }
        return answer;
    };
}

// Tried again at each tick.
Result openRefusedAgainAndAgain(const Pty& pty, const Prepare& caller = {}, int sent = 0)
{
    const Answerer refusing({SYS_openat}, refusingOpens(false));
    Process process({portcmd, pty.name()}, [&]() -> std::optional<Refusal> {
        if (std::optional<Refusal> refusal = caller ? caller() : std::nullopt) {
            return refusal;
        }
        return refusing.prepare()();
    });
    process.waitUntilBlockedIn(SYS_rt_sigsuspend);
    if (sent != 0) {
        kill(process.pid(), sent);
    }
    return process.finish();
}

// The caller blocked SIGINT, and it comes while the open waits for a tick:
// it stays blocked, and the run ends as its rule says.
Result openRefusedWithInterruptBlocked(const Pty& pty)
{
    const Prepare interruptBlocked = []() -> std::optional<Refusal> {
        sigset_t interrupt{};
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        if (sigprocmask(SIG_BLOCK, &interrupt, nullptr) != 0) {
            return Refusal{false, "sigprocmask"};
        }
        return std::nullopt;
    };
    return openRefusedAgainAndAgain(pty, interruptBlocked, SIGINT);
}

// The echo, then err with the node's path for @.
std::string echoAnd(std::string err, const Pty& pty)
{
    if (const std::size_t at = err.find('@'); at != std::string::npos) {
        err.replace(at, 1, pty.path());
    }
    return pty.path() + ": Success\n" + err;
}

class PortcmdStalls : public testing::TestWithParam<StallCase> {};

TEST_P(PortcmdStalls, AWaitThatNeverMovesEndsOnTheTickOfItsRule)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    const StallCase& c = GetParam();
    Pty pty;
    const Result r = c.play(pty);
    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, echoAnd(c.err, pty));
    EXPECT_EQ(notGivenUpAfter(r, c.sleeps), "");
    EXPECT_LT(r.cpuSeconds, 0.25) << "it did not sleep between its calls";
}

using serialline::longestStall;
using serialline::longestWaitForTurn;

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdStalls,
    testing::Values(StallCase{"HeldWrite", longestStall + 2, notTaken, heldWrite},
        StallCase{"HeldDrain", longestStall + 2, notTaken, heldDrain},
        StallCase{"BehindAStoppedRun", longestWaitForTurn + 3,
            "portcmd: the command was not sent: another run is using the port\n",
            behindAStoppedRun},
        StallCase{"BehindAnotherProgramsLock", longestWaitForTurn + 2,
            "portcmd: the command was not sent: another program holds a lock on the port\n",
            behindAnotherProgramsLock},
        // A wait for the tick between each two opens, and the test's answer
        // to each open; nothing to close.
        StallCase{"OpenRefusedAgainAndAgain", longestStall + longestStall + 1, openRefused,
            [](const Pty& pty) { return openRefusedAgainAndAgain(pty); }},
        StallCase{"OpenRefusedWithInterruptBlockedAndSent", longestStall + longestStall + 1,
            openRefused, openRefusedWithInterruptBlocked}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// An open that fails with EAGAIN because a tick came while it waited is
// tried again at once, not a tick later: one try for each tick of the wait's
// bound, and the judged one.
TEST(PortcmdStallOfAnOpen, RefusedWithATickPendingIsTriedAgainAtOnce)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper's own opens would be answered too";
    }
    Pty pty;
    std::atomic<int> tries{0};
    const Answerer refusing(
        {SYS_openat},
        [&tries](const Call& call) {
            Answer answer = refusingOpens(true)(call);
            tries += answer.kind == Answer::Kind::Return ? 1 : 0;
            return answer;
        },
        Answerer::Ends::WithTheAnswer);
    const Result r = run({portcmd, pty.name()}, nullptr, refusing.prepare());
    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, echoAnd(openRefused, pty));
    // A tick of its own may come between two tries, and take the place of one.
    EXPECT_GE(tries, serialline::longestStall);
    EXPECT_LE(tries, serialline::longestStall + 1);
}

} // namespace
