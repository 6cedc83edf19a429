// Turns between runs, as the runs themselves meet them: holders that pass
// the turn on without moving, stops at the moment a wait is judged, and
// nodes that only seem to be the port's.
#include "harness.hpp"
#include "ticks.hpp"
#include "turn.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

const std::string portcmd = programPath("PORTCMD_TEST_PORTCMD", PORTCMD_PATH);
const std::string busy = "portcmd: the command was not sent: another run is using the port\n";
const std::string locked =
    "portcmd: the command was not sent: another program holds a lock on the port\n";

// What the jobs of runJobs did.
struct Jobs {
    std::vector<int> statuses; // each job's exit status, -1 when killed
    std::string err;           // all their standard error
    std::string line;          // what reached the pty's master
    int stops = 0;
};

// Sends the shell's report to the test.
void report(int fd, const std::vector<int>& statuses, int stops)
{
    std::vector<int> words(statuses);
    words.push_back(stops);
    [[maybe_unused]] const ssize_t n = write(fd, words.data(), words.size() * sizeof(int));
}

// A shell with job control whose terminal is the pty runs each argv as a
// background job of its own. A job that sets up the line from the
// background is stopped there (SIGTTOU), holding the turn without moving:
// the shell leaves it so for holdMs, then brings it to the foreground and
// continues it, and it sends. So each job holds the turn in turn.
void shell(const Pty& pty, const std::vector<std::vector<std::string>>& argvs, int holdMs, int err,
    int answer)
{
    setsid();
    const int tty = open(pty.path().c_str(), O_RDWR);
    if (tty == -1 || ioctl(tty, TIOCSCTTY, 0) != 0) {
        _exit(126);
    }
    signal(SIGTTOU, SIG_IGN); // so that it can hand the terminal on from the background
    std::vector<pid_t> jobs;
    for (const std::vector<std::string>& argv : argvs) {
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_DFL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execOrExit(argv);
        }
        setpgid(job, job);
        jobs.push_back(job);
    }
    close(err);
    std::vector<int> statuses(jobs.size(), -1);
    int stops = 0;
    constexpr int mostStops = 40; // jobs that never end fail, not the suite
    for (std::size_t left = jobs.size(); left > 0;) {
        int status = 0;
        const pid_t job = waitpid(-1, &status, WUNTRACED);
        if (job == -1) {
            break;
        }
        if (WIFSTOPPED(status)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            tcsetpgrp(tty, job);
            kill(job, ++stops > mostStops ? SIGKILL : SIGCONT);
            continue;
        }
        const auto at = std::find(jobs.begin(), jobs.end(), job) - jobs.begin();
        statuses[static_cast<std::size_t>(at)] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        --left;
    }
    report(answer, statuses, stops);
    _exit(0);
}

Jobs runJobs(const Pty& pty, const std::vector<std::vector<std::string>>& argvs, int holdMs)
{
    std::array<int, 2> err{};
    std::array<int, 2> answer{};
    if (pipe2(err.data(), O_CLOEXEC) != 0 || pipe2(answer.data(), O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127); // its stopped jobs, orphaned, are hung up
        }
        fcntl(err[1], F_SETFD, 0);
        shell(pty, argvs, holdMs, err[1], answer[1]);
    }
    close(err[1]);
    close(answer[1]);
    Jobs jobs;
    std::array<char, 4096> buffer{};
    // The line is read at once: the jobs' only wait is for the turn.
    for (bool open = true; open;) {
        std::array<pollfd, 2> fds{{{err[0], POLLIN, 0}, {pty.master(), POLLIN, 0}}};
        poll(fds.data(), fds.size(), 1000);
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t n = read(pty.master(), buffer.data(), buffer.size());
            jobs.line.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(err[0], buffer.data(), buffer.size());
            open = n > 0;
            jobs.err.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    }
    std::vector<int> words(argvs.size() + 1, -1);
    const ssize_t n = read(answer[0], words.data(), words.size() * sizeof(int));
    if (n == static_cast<ssize_t>(words.size() * sizeof(int))) {
        jobs.stops = words.back();
        words.pop_back();
        jobs.statuses = words;
    }
    waitpid(child, nullptr, 0);
    close(err[0]);
    close(answer[0]);
    jobs.line += pty.arrived();
    return jobs;
}

// Holders one after another, each holding the turn for 0.6 s without
// moving a byte: the runs behind them wait for well over a second in all,
// and each sees every handover as progress.
TEST(PortcmdTurnChain, RunsBehindAChainOfStillHoldersWaitForTheirTurn)
{
    if (wrapped()) {
        GTEST_SKIP() << "the jobs would be the wrapper";
    }
    Pty pty;
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::string> commands;
    for (const char letter : std::string("ABCD")) {
        commands.emplace_back(16, letter);
        argvs.push_back({portcmd, pty.name(), commands.back()});
    }
    const Jobs jobs = runJobs(pty, argvs, 600);
    ASSERT_EQ(jobs.statuses.size(), argvs.size()) << "the shell did not report";
    EXPECT_EQ(jobs.statuses, std::vector<int>(argvs.size(), 0)) << jobs.err;
    EXPECT_EQ(jobs.err.find(busy), std::string::npos) << jobs.err;
    EXPECT_EQ(jobs.stops, static_cast<int>(argvs.size()))
        << "each job should stop once, holding the turn";
    // Whole commands, one after another, in whatever order they took turns.
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < jobs.line.size(); at += 16) {
        pieces.push_back(jobs.line.substr(at, 16));
    }
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, commands) << jobs.line;
}

} // namespace

namespace {

// A stop is never a give-up: a run stopped at any moment of a wait, the
// call on which the wait is judged included, once or twice, goes on when it
// is continued. Aimed in the run's own sleeps from its first in the wait, one
// a call: the write is judged on its call after longestStall ticks, the wait
// for a turn on its call after longestWaitForTurn ticks since it first saw
// the holder, its second.
struct StopCase {
    const char* name;
    bool inTurnWait;    // else in a write that XOFF holds
    bool stoppedBefore; // stopped and continued early in the wait too
    int fromJudged;     // the call it is stopped in: 0 the judged one, -1 the one before
};

std::ostream& operator<<(std::ostream& out, const StopCase& c) { return out << c.name; }

class PortcmdStops : public testing::TestWithParam<StopCase> {};

// Stops the process once it has gone to sleep that often, about once a
// tick; false when a tick came first, or it ended: the stop came late.
bool stoppedAtSleeps(const Process& process, long sleeps)
{
    if (!process.waitForSleeps(sleeps) || kill(process.pid(), SIGSTOP) != 0 ||
        !process.waitForState('T')) {
        return false;
    }
    return process.sleeps() <= sleeps + 1; // the stop is a sleep of its own
}

// Where the case stops it: in the judged call, or one before. An early stop
// and continue is a sleep of its own, and costs no call.
long aimedAt(const StopCase& c, long first, long judgedCall)
{
    return first + judgedCall - 1 + (c.stoppedBefore ? 1 : 0) + c.fromJudged;
}

// In its third call, for over a tick; false unless it is back in its wait
// one call later, with the stop's sleep and no other.
bool stopEarly(const StopCase& c, const Process& process, long first, long call)
{
    if (!c.stoppedBefore) {
        return true;
    }
    const bool stopped = stoppedAtSleeps(process, first + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    return kill(process.pid(), SIGCONT) == 0 && stopped && process.waitUntilBlockedIn(call) &&
        process.sleeps() == first + 4;
}

// A busy machine may hold the test up past the tick that it aims at: it
// tries again, a few times.
constexpr int mostTries = 5;

// XON while it is stopped: once continued, it writes.
void inAHeldWrite(const StopCase& c)
{
    for (int tries = 1;; ++tries) {
        Pty pty;
        pty.sendXoff();
        Process process({portcmd, pty.name()});
        ASSERT_TRUE(process.waitUntilBlockedInWrite());
        const long first = process.sleeps();
        const bool inTime = stopEarly(c, process, first, SYS_write) &&
            stoppedAtSleeps(process, aimedAt(c, first, serialline::longestStall + 1));
        if (!inTime && tries < mostTries) {
            continue;
        }
        ASSERT_TRUE(inTime) << "the stop came late " << tries << " times";
        pty.sendXon();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
        const Result r = process.finish(&pty);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.line, powerOn);
        return;
    }
}

// The holder is a lock of a turn's shape that the test holds, so that it can
// let go the moment the run is back in its wait: between the continue and the
// run's next tick. A turn that freed while it was stopped would show as
// progress before the stop could count.
void inAWaitForATurn(const StopCase& c)
{
    for (int tries = 1;; ++tries) {
        Pty pty;
        const int holder = heldLock(pty.path(), serialline::firstRecord + 5);
        ASSERT_NE(holder, -1);
        Process process({portcmd, pty.name(), "SECOND"});
        ASSERT_TRUE(process.waitUntilBlockedIn(SYS_fcntl));
        const long first = process.sleeps();
        const long at = aimedAt(c, first, serialline::longestWaitForTurn + 2);
        const bool stopped =
            stopEarly(c, process, first, SYS_fcntl) && stoppedAtSleeps(process, at);
        // Continued a little after a tick of its own, so that its next tick
        // is well over a call away.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
        const bool waits = process.waitUntilBlockedIn(SYS_fcntl);
        const bool beforeItsTick = process.sleeps() <= at + 2; // the stop's and this call's
        close(holder);
        const Result r = process.finish(&pty);
        if ((!stopped || (waits && !beforeItsTick)) && tries < mostTries) {
            continue;
        }
        ASSERT_TRUE(stopped) << "the stop came late " << tries << " times";
        EXPECT_TRUE(waits) << "it did not wait again once continued";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.line, "SECOND");
        return;
    }
}

TEST_P(PortcmdStops, StoppedInAWaitAndContinuedGoesOn)
{
    const StopCase& c = GetParam();
    if (c.inTurnWait && wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    if (c.inTurnWait) {
        inAWaitForATurn(c);
    } else {
        inAHeldWrite(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdStops,
    testing::Values(StopCase{"WriteTwoCallsBeforeTheJudgedOne", false, false, -2},
        StopCase{"WriteOneCallBeforeTheJudgedOne", false, false, -1},
        StopCase{"WriteInTheJudgedCall", false, false, 0},
        StopCase{"WriteInTheJudgedCallAfterAnEarlyStop", false, true, 0},
        StopCase{"TurnTwoCallsBeforeTheJudgedOne", true, false, -2},
        StopCase{"TurnOneCallBeforeTheJudgedOne", true, false, -1},
        StopCase{"TurnInTheJudgedCall", true, false, 0},
        StopCase{"TurnInTheJudgedCallAfterAnEarlyStop", true, true, 0}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// What a run on the test's pty met in a private mount namespace, and a
// reason when the namespace could not be made.
struct Elsewhere {
    bool skip = false;
    std::string why;
    Result run;
    bool otherOpened = false; // the other pty's node was opened while it ran
};

// Where the other pty is, that has the number of the test's pty or its node.
enum class Other {
    Instance,  // in a devpts instance of its own, with the same number
    AtItsPath, // bound over the test pty's own path, /dev/pts/N
};

struct NodeCase {
    const char* name;
    bool viaTty; // the pty as the run's controlling terminal, named tty
    Other other;
    // The other pty on its standard input, and its terminal on none: it has
    // the terminal's numbers, but is no terminal of its session.
    bool otherOnInput = false;
};

std::ostream& operator<<(std::ostream& out, const NodeCase& c) { return out << c.name; }

// Another pty with the test pty's number: in a devpts instance of its own,
// as a sandbox or a container mounts one, made until one has that number.
std::optional<std::string> otherInstanceWithNumber(const std::string& number)
{
    if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        return std::nullopt;
    }
    for (int made = 0; made < 1000; ++made) {
        const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY); // kept: the pty lives on
        int unlock = 0;
        int index = -1;
        if (master == -1 || ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
            ioctl(master, TIOCGPTN, &index) != 0) {
            return std::nullopt;
        }
        if (std::to_string(index) == number) {
            return "/dev/pts/" + number;
        }
    }
    return std::nullopt;
}

Elsewhere refused(bool skip, const std::string& why)
{
    Elsewhere seen;
    seen.skip = skip;
    seen.why = why;
    return seen;
}

// In the child, a private mount namespace: the test's pty reachable only
// through a bind mount at staged, and the other pty behind a stopped run
// that holds its turn. Then the run on the test's pty.
Elsewhere runBesideAnother(
    const Pty& pty, const Pty& beside, const std::string& staged, const NodeCase& c)
{
    Elsewhere seen;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(pty.path().c_str(), staged.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return refused(true, "no private mount namespace");
    }
    std::optional<std::string> other = beside.path();
    if (c.other == Other::Instance) {
        other = otherInstanceWithNumber(pty.name().substr(std::string("pts/").size()));
    } else if (mount(beside.path().c_str(), pty.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return refused(false, "binding the other pty over the test pty's path");
    }
    if (!other) {
        return refused(true, "no devpts instance of its own");
    }
    Process holder({portcmd, other->substr(5), longCommand(120000)});
    if (!holder.stopInWrite()) {
        return refused(false, "the other pty's run did not block");
    }
    // Opened before the watch: only the run's own opens count.
    const int input = c.otherOnInput ? open(other->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens == -1 || inotify_add_watch(opens, other->c_str(), IN_OPEN) == -1) {
        return refused(false, "inotify on the other pty");
    }
    const Prepare asTty = [&staged, input]() -> std::optional<Refusal> {
        if (std::optional<Refusal> refusal = withControllingTerminal(staged)) {
            return refusal;
        }
        if (input != -1 && dup2(input, STDIN_FILENO) == -1) {
            return Refusal{false, "the other pty on standard input"};
        }
        return std::nullopt;
    };
    seen.run = run(
        {portcmd, c.viaTty ? "tty" : ".." + staged, "X"}, nullptr, c.viaTty ? asTty : Prepare{});
    std::array<char, 4096> events{};
    seen.otherOpened = read(opens, events.data(), events.size()) > 0;
    close(opens);
    return seen;
}

// The report from the child, in lines: skip, why, status, opened, seconds,
// then standard error.
std::string reportOf(const Elsewhere& seen)
{
    return std::to_string(seen.skip ? 1 : 0) + "\n" + seen.why + "\n" +
        std::to_string(seen.run.status) + "\n" + std::to_string(seen.otherOpened ? 1 : 0) + "\n" +
        std::to_string(seen.run.seconds) + "\n" + seen.run.err;
}

Elsewhere fromReport(const std::string& text)
{
    std::istringstream in(text);
    Elsewhere seen;
    std::string line;
    std::getline(in, line);
    seen.skip = line == "1";
    std::getline(in, seen.why);
    std::getline(in, line);
    seen.run.status = line.empty() ? -1 : std::stoi(line);
    std::getline(in, line);
    seen.otherOpened = line == "1";
    std::getline(in, line);
    seen.run.seconds = line.empty() ? 0 : std::stod(line);
    seen.run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seen;
}

class PortcmdTurnNode : public testing::TestWithParam<NodeCase> {};

// Two devpts instances number their ptys alike, and a pty's own path may
// lead to another: a run on the test's pty never opens nor waits for the
// other pty, which a stopped run holds.
TEST_P(PortcmdTurnNode, AnotherPtyWithItsNumberOrAtItsPathIsNotItsPort)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper's own start in the namespace";
    }
    const NodeCase& c = GetParam();
    if (c.viaTty && emulated()) {
        GTEST_SKIP() << noDeviceEmulated;
    }
    Pty pty;
    Pty beside;
    char dir[] = "/tmp/portcmd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string staged = std::string(dir) + "/port";
    std::ofstream(staged).close();
    std::array<int, 2> answer{};
    ASSERT_EQ(pipe2(answer.data(), O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        const std::string text = reportOf(runBesideAnother(pty, beside, staged, c));
        [[maybe_unused]] const ssize_t n = write(answer[1], text.data(), text.size());
        _exit(0);
    }
    close(answer[1]);
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = read(answer[0], buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(answer[0]);
    waitpid(child, nullptr, 0);
    unlink(staged.c_str());
    rmdir(dir);
    const Elsewhere seen = fromReport(text);
    if (seen.skip) {
        GTEST_SKIP() << seen.why;
    }
    ASSERT_EQ(seen.why, "");
    EXPECT_EQ(seen.run.status, 0) << seen.run.err;
    EXPECT_EQ(seen.run.err, (c.viaTty ? "/dev/tty" : "/dev/.." + staged) + ": Success\n");
    EXPECT_FALSE(seen.otherOpened) << "the run opened the other pty";
    EXPECT_LT(seen.run.seconds, 0.5) << "it waited";
    EXPECT_EQ(pty.arrived(), "X");
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdTurnNode,
    testing::Values(NodeCase{"OtherInstanceByItsPath", false, Other::Instance},
        NodeCase{"OtherInstanceAsTty", true, Other::Instance},
        NodeCase{"OtherInstanceOnInputOfTty", true, Other::Instance, true},
        NodeCase{"OtherAtItsPathByItsPath", false, Other::AtItsPath},
        NodeCase{"OtherAtItsPathAsTty", true, Other::AtItsPath}),
    [](const testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Runs through tty whose terminal's own node they may not open: each sends
// without a turn, and a run on one terminal never waits for a stopped run
// on another, as one lock on tty itself would have it.
TEST(PortcmdTurnTty, TtyWhoseNodeCannotBeOpenedWaitsForNoOtherTerminal)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    if (emulated()) {
        GTEST_SKIP() << noDeviceEmulated;
    }
    Pty held;
    Pty mine;
    auto unopenable = [](const Pty& pty) -> Prepare {
        const std::string path = pty.path();
        return [path]() -> std::optional<Refusal> {
            if (std::optional<Refusal> refusal = withControllingTerminal(path)) {
                return refusal;
            }
            return withoutFileAccessOverride();
        };
    };
    for (const Pty* pty : {&held, &mine}) {
        ASSERT_EQ(chmod(pty->path().c_str(), 0), 0);
    }
    Process holder({portcmd, "tty", longCommand(120000)}, unopenable(held));
    ASSERT_TRUE(holder.stopInWrite());
    const Result r = run({portcmd, "tty", "X"}, &mine, unopenable(mine));
    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "/dev/tty: Success\n");
    EXPECT_EQ(r.line, "X");
    EXPECT_EQ(notQuick(r), "") << "it waited";
}

} // namespace

namespace {

// A long holder that keeps moving for some 3 s, twice a waiting run's
// bound, a run waiting for it, and a run waiting behind that one: each sees
// every move, and sends whole, in turn.
TEST(PortcmdTurnChain, TwoRunsWaitBehindAMovingHolder)
{
    Pty pty;
    const std::string first = longCommand(120000);
    const std::string second(3000, '~');
    const std::string third(3000, '#');
    Process one({portcmd, pty.name(), first});
    ASSERT_TRUE(one.waitUntilBlockedInWrite()); // nobody reads yet: it has the turn
    Process two({portcmd, pty.name(), second});
    Process three({portcmd, pty.name(), third});
    const Reader slow{2048, 60};
    const Result a = one.finish(&pty, slow);
    const Result b = two.finish(&pty, slow);
    const Result c = three.finish(&pty, slow);
    for (const Result* r : {&a, &b, &c}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err, pty.path() + ": Success\n");
    }
    for (const Result* r : {&b, &c}) {
        EXPECT_GT(r->seconds, 2 * secondsOf(serialline::longestWaitForTurn)) << "it did not wait";
    }
    const std::string line = a.line + b.line + c.line;
    EXPECT_TRUE(line == first + second + third || line == first + third + second)
        << line.size() << " bytes, not the three commands whole, one after another";
}

} // namespace

namespace {

// How much the pty takes unread, measured as a writer that does not wait
// meets it: then read away again.
std::size_t capacityOf(const Pty& pty)
{
    const int writer = open(pty.path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::size_t taken = 0;
    const std::string block(1024, 'x');
    for (ssize_t n = 0; writer != -1 && (n = write(writer, block.data(), block.size())) > 0;) {
        taken += static_cast<std::size_t>(n);
    }
    close(writer);
    [[maybe_unused]] const std::string gone = pty.arrived();
    return taken;
}

// A holder whose write waits 0.8 s and then takes all that is left at once,
// and whose drain is then held for a second: the run waiting behind it
// waits for the holder to give up, counting from the write's end, and sends.
TEST(PortcmdTurnRecord, AWriteThatTakesTheRestAtOnceIsProgress)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    Pty pty;
    const std::size_t capacity = capacityOf(pty);
    ASSERT_GT(capacity, 0U);
    const std::string first = longCommand(capacity + capacity / 2);
    Process one({portcmd, pty.name(), first}, withFault(Fault::DrainNeverReturns));
    ASSERT_TRUE(one.waitUntilBlockedInWrite());
    Process other({portcmd, pty.name(), "SECOND"});
    ASSERT_TRUE(other.waitUntilBlockedIn(SYS_fcntl));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::string line = pty.arrived(); // the first's write ends, its drain is held
    const Result a = one.finish(&pty);
    const Result b = other.finish(&pty);
    EXPECT_EQ(a.status, 1) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(line + a.line + b.line == first + "SECOND")
        << "not the first command whole, then the second";
}

} // namespace

namespace {

// A run's draw of its record's start, answered with `drawn`.
Answerer::Rule drawing(std::uint32_t drawn)
{
    return [drawn](const Call& call) {
        Answer answer;
        if (call.args[1] == sizeof drawn && call.args[2] == GRND_INSECURE) {
            answer.kind = Answer::Kind::Return;
            answer.value = sizeof drawn;
            answer.bytes.assign(reinterpret_cast<const char*>(&drawn), sizeof drawn);
            answer.to = call.args[0];
        }
        return answer;
    };
}

constexpr auto topDraw = static_cast<std::uint32_t>(serialline::lastStart - serialline::firstStart);

// A holder whose record starts at the top of its starts, moving for well
// over a waiting run's bound: the run behind it sees each move, waits and
// sends.
TEST(PortcmdTurnRecord, ARecordFromTheTopOfItsStartsShowsEveryMove)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper draws its own numbers";
    }
    Pty pty;
    Answerer top({SYS_getrandom}, drawing(topDraw));
    const std::string first = longCommand(120000);
    Process one({portcmd, pty.name(), first}, top.prepare());
    ASSERT_TRUE(one.waitUntilBlockedInWrite());
    Process other({portcmd, pty.name(), "SECOND"});
    const Reader slow{2048, 60}; // some 3 s for the first command
    const Result a = one.finish(&pty, slow);
    const Result b = other.finish(&pty, slow);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(a.line + b.line == first + "SECOND")
        << "not the first command whole, then the second";
    EXPECT_GT(b.seconds, 2 * secondsOf(serialline::longestWaitForTurn))
        << "the first did not move for twice a waiting run's bound";
}

} // namespace

namespace {

// A lock that another program holds on the port's node.
struct Lock {
    enum class Kind { Posix, Ofd, Lockf, Flock };
    Kind kind;
    short type = F_WRLCK;
    off_t start = 0;
    off_t length = 0;      // 0: to the end of the file
    bool changing = false; // changed every 30 ms, to 100 bytes and back, never let go
};

// Another program: a process of the test's that takes the locks on path
// and holds them until it is killed.
class Locker {
public:
    Locker(const std::string& path, const std::vector<Lock>& locks)
    {
        std::array<int, 2> ready{};
        if (pipe2(ready.data(), O_CLOEXEC) != 0) {
            return;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                _exit(127);
            }
            std::vector<int> fds;
            const char taken = takeAll(path, locks, fds) ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = write(ready[1], &taken, 1);
            for (bool shorter = true;; shorter = !shorter) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                for (std::size_t i = 0; i < locks.size(); ++i) {
                    if (locks[i].changing) {
                        Lock changed = locks[i];
                        changed.length = shorter ? 100 : locks[i].length;
                        take(fds[i], changed);
                    }
                }
            }
        }
        close(ready[1]);
        char taken = 'n';
        held_ = read(ready[0], &taken, 1) == 1 && taken == 'y';
        close(ready[0]);
    }
    ~Locker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

    [[nodiscard]] bool held() const { return held_; }

private:
    static bool take(int fd, const Lock& lock)
    {
        struct flock range {};
        range.l_type = lock.type;
        range.l_whence = SEEK_SET;
        range.l_start = lock.start;
        range.l_len = lock.length;
        switch (lock.kind) {
        case Lock::Kind::Posix: return fcntl(fd, F_SETLK, &range) == 0;
        case Lock::Kind::Ofd: return fcntl(fd, F_OFD_SETLK, &range) == 0;
        case Lock::Kind::Lockf: return lockf(fd, F_TLOCK, lock.length) == 0;
        case Lock::Kind::Flock: return flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        return false;
    }

    // Each lock on a description of its own, as separate programs' would be.
    static bool takeAll(
        const std::string& path, const std::vector<Lock>& locks, std::vector<int>& fds)
    {
        for (const Lock& lock : locks) {
            fds.push_back(open(path.c_str(), O_RDWR | O_NOCTTY));
            if (fds.back() == -1 || !take(fds.back(), lock)) {
                return false;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    bool held_ = false;
};

struct LockedCase {
    const char* name;
    std::vector<Lock> locks;
    // What the run takes it for: another program's lock, another run's
    // turn (a still lock of a record's shape), or nothing in its way.
    enum class Read { AsLocked, AsTurn, NotInTheWay };
    Read read = Read::AsLocked;
};

std::ostream& operator<<(std::ostream& out, const LockedCase& c) { return out << c.name; }

class PortcmdLocked : public testing::TestWithParam<LockedCase> {};

// Whatever lock another program holds on the node, a run waits no longer
// than its bound, writes nothing and says that another program holds it;
// but a still lock of a turn's shape, whose length a record may have, is
// another run's turn.
TEST_P(PortcmdLocked, AnotherProgramsLockIsNeverProgress)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    const LockedCase& c = GetParam();
    Pty pty;
    const Locker other(pty.path(), c.locks);
    ASSERT_TRUE(other.held());
    const Result r = run({portcmd, pty.name(), "X"}, &pty);
    const std::string echo = pty.path() + ": Success\n";
    if (c.read == LockedCase::Read::NotInTheWay) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, echo);
        EXPECT_EQ(r.line, "X");
        EXPECT_EQ(notQuick(r), "");
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, echo + (c.read == LockedCase::Read::AsTurn ? busy : locked));
    EXPECT_EQ(r.line, "");
    EXPECT_EQ(notAboutABusyPort(r), "");
}

using Kind = Lock::Kind;
using Read = LockedCase::Read;
constexpr off_t turnsLength = serialline::firstRecord;

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdLocked,
    testing::Values(LockedCase{"LockfOfTheWholeFile", {{Kind::Lockf}}},
        LockedCase{"PosixOfTheWholeFile", {{Kind::Posix}}},
        LockedCase{"PosixFromByte3ToTheEnd", {{Kind::Posix, F_WRLCK, 3}}},
        LockedCase{"OfdOfTheWholeFile", {{Kind::Ofd}}},
        LockedCase{"PosixOfBytes0To4AndOfdOf5To99",
            {{Kind::Posix, F_WRLCK, 0, 5}, {Kind::Ofd, F_WRLCK, 5, 95}}},
        LockedCase{"OfdOfTheFirst100Bytes", {{Kind::Ofd, F_WRLCK, 0, 100}}},
        LockedCase{"PosixOfATurnsLength", {{Kind::Posix, F_WRLCK, 0, turnsLength}}},
        LockedCase{"OfdReadLockOfATurnsLength", {{Kind::Ofd, F_RDLCK, 0, turnsLength}}},
        // Lengths from byte 0 that no record reaches, whole-file ones among them.
        LockedCase{"OfdOf2To30And4MiB", {{Kind::Ofd, F_WRLCK, 0, (off_t{1} << 30) + (4 << 20)}}},
        LockedCase{"OfdOf2To31Less1", {{Kind::Ofd, F_WRLCK, 0, (off_t{1} << 31) - 1}}},
        // Past what a 32-bit off_t holds: with one, a look at this lock fails.
        LockedCase{"OfdOf2To32", {{Kind::Ofd, F_WRLCK, 0, off_t{1} << 32}}},
        LockedCase{
            "OfdFromByte2To32ToTheEnd", {{Kind::Ofd, F_WRLCK, off_t{1} << 32}}, Read::NotInTheWay},
        LockedCase{"PosixThatKeepsChanging", {{Kind::Posix, F_WRLCK, 0, 0, true}}},
        LockedCase{"OfdThatKeepsChanging", {{Kind::Ofd, F_WRLCK, 0, 0, true}}},
        LockedCase{"Flock", {{Kind::Flock}}, Read::NotInTheWay},
        // A turn's shape at both ends of a record's range, and a byte past each.
        LockedCase{"OfdOfTheFirstRecord", {{Kind::Ofd, F_WRLCK, 0, serialline::firstRecord}},
            Read::AsTurn},
        LockedCase{
            "OfdOfTheLastRecord", {{Kind::Ofd, F_WRLCK, 0, serialline::lastRecord}}, Read::AsTurn},
        LockedCase{"OfdOneShorterThanTheFirstRecord",
            {{Kind::Ofd, F_WRLCK, 0, serialline::firstRecord - 1}}},
        LockedCase{"OfdOneLongerThanTheLastRecord",
            {{Kind::Ofd, F_WRLCK, 0, serialline::lastRecord + 1}}}),
    [](const testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

// A holder of ours and another program's lock beyond its record, taken
// first: the run waiting behind both waits while the holder moves, however
// long, and then gives up in its bound, behind the other program's lock.
// Where that lock stands just past the record, the record cannot grow, and
// still changes with each move.
class PortcmdLockedAndATurn : public testing::TestWithParam<off_t> {};

TEST_P(PortcmdLockedAndATurn, AWaitBehindBothFollowsTheHolderThenTheLock)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    Pty pty;
    const Locker program(
        pty.path(), {{Kind::Ofd, F_WRLCK, serialline::firstStart + GetParam(), 10}});
    ASSERT_TRUE(program.held());
    Answerer shortest({SYS_getrandom}, drawing(0));
    Answerer longest({SYS_getrandom}, drawing(topDraw));
    const std::string first = longCommand(120000);
    Process one({portcmd, pty.name(), first}, shortest.prepare());
    ASSERT_TRUE(one.waitUntilBlockedInWrite()) << "it did not take the turn beside the lock";
    Process other({portcmd, pty.name(), "SECOND"}, longest.prepare());
    ASSERT_TRUE(other.waitUntilBlockedIn(SYS_fcntl));
    const Result a = one.finish(&pty, Reader{2048, 60});
    const Result b = other.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(a.line == first) << "not the first command whole";
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, pty.path() + ": Success\n" + locked);
    EXPECT_EQ(b.line, "");
    const double bound = secondsOf(serialline::longestWaitForTurn);
    EXPECT_GT(b.seconds - a.seconds, bound * 0.9) << "it did not wait its bound after the holder";
    EXPECT_GT(a.seconds, 2 * bound) << "the holder did not move for twice a waiting run's bound";
}

// How far past the holder's record (its first, drawn at the bottom) the lock
// starts.
INSTANTIATE_TEST_SUITE_P(Cases, PortcmdLockedAndATurn, testing::Values(1000, 0),
    [](const testing::TestParamInfo<off_t>& info) {
        return info.param == 0 ? std::string("JustPastTheRecord") : std::string("BeyondTheRecord");
    });

} // namespace

namespace {

// A holder whose drain lasts 0.8 s with a still queue and then ends, and
// whose wait for a hang-up after it lasts 0.8 s more: the run waiting behind
// it counts from the drain's end, and sends once the holder is done.
TEST(PortcmdTurnRecord, TheEndOfADrainIsProgress)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper's own calls would be answered too";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator's own thread sleeps too, and its sleeps would be held";
    }
    using Clock = std::chrono::steady_clock;
    static constexpr auto held = std::chrono::milliseconds(800);
    std::atomic<bool> draining{false};
    std::optional<Clock::time_point> drainFrom;
    std::optional<Clock::time_point> sleepFrom;
    // Until its time, each call waits for an answer that never comes, and
    // the next tick ends it; then it runs.
    auto until = [](std::optional<Clock::time_point>& from) {
        const auto now = Clock::now();
        from = from.value_or(now);
        Answer answer;
        if (now - *from < held) {
            answer.kind = Answer::Kind::Hold;
        }
        return answer;
    };
    Answerer slow({SYS_ioctl, SYS_clock_nanosleep}, [&](const Call& call) -> Answer {
        if (call.number == SYS_ioctl && call.args[1] == TCSBRK) {
            draining = true;
            return until(drainFrom);
        }
        return call.number == SYS_clock_nanosleep ? until(sleepFrom) : Answer{};
    });
    Pty pty;
    Process one({portcmd, pty.name(), "FIRST"}, slow.prepare());
    for (int i = 0; i < 5000 && !draining; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(draining) << "it never drained";
    Process other({portcmd, pty.name(), "SECOND"});
    const Result a = one.finish(&pty);
    const Result b = other.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.line + b.line, "FIRSTSECOND");
    EXPECT_GT(a.seconds, secondsOf(serialline::longestWaitForTurn))
        << "the holder was not slow enough";
}

} // namespace

namespace {

// A holder whose start is drawn at either end of its range, stopped in its
// write, at once or after it moved its record a few steps: the run behind
// it gives up as busy in its bound, and the holder, continued, sends its
// command whole.
struct DrawCase {
    const char* name;
    std::uint32_t drawn;
    int moves; // ticks in which it moved before the stop
};

std::ostream& operator<<(std::ostream& out, const DrawCase& c) { return out << c.name; }

class PortcmdTurnDraws : public testing::TestWithParam<DrawCase> {};

TEST_P(PortcmdTurnDraws, AStoppedHolderDrawnAtEitherEndIsAnotherRun)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    const DrawCase& c = GetParam();
    Pty pty;
    Answerer draw({SYS_getrandom}, drawing(c.drawn));
    const std::string first = longCommand(120000);
    Process one({portcmd, pty.name(), first}, draw.prepare());
    ASSERT_TRUE(one.waitUntilBlockedInWrite());
    std::string line;
    std::array<char, 2048> chunk{};
    for (int moves = 0; moves < c.moves; ++moves) { // a move a tick
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const ssize_t n = read(pty.master(), chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        line.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(one.stopInWrite());
    const Result b = run({portcmd, pty.name(), "SECOND"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, pty.path() + ": Success\n" + busy);
    EXPECT_EQ(notAboutABusyPort(b), "");
    ASSERT_EQ(kill(one.pid(), SIGCONT), 0);
    const Result a = one.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(line + a.line == first)
        << line.size() + a.line.size() << " bytes, not the holder's command alone";
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdTurnDraws,
    testing::Values(DrawCase{"AtTheBottom", 0, 0}, DrawCase{"AtTheTop", topDraw, 0},
        DrawCase{"AtTheTopAfterFiveMoves", topDraw, 5}),
    [](const testing::TestParamInfo<DrawCase>& info) { return std::string(info.param.name); });

// Another program's lock stands beyond the records of holders drawn low, and
// inside the range of a run drawn at the top: that run sees the lock, then a
// holder of ours that takes the turn beside it and stands still (stopped).
// The last lock that it saw was a turn: it gives up as busy.
TEST(PortcmdTurnAfterALock, ARunThatSawAnotherProgramsLockThenAStillTurnSaysAnotherRun)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    Pty pty;
    const Locker program(pty.path(), {{Kind::Ofd, F_WRLCK, serialline::firstStart + 1000, 10}});
    ASSERT_TRUE(program.held());
    Answerer longest({SYS_getrandom}, drawing(topDraw));
    Process other({portcmd, pty.name(), "SECOND"}, longest.prepare());
    ASSERT_TRUE(other.waitUntilBlockedIn(SYS_fcntl));
    ASSERT_TRUE(other.waitForSleeps(other.sleeps() + 3)) << "it did not look at the lock";
    Answerer shortest({SYS_getrandom}, drawing(0));
    const std::string first = longCommand(120000);
    Process one({portcmd, pty.name(), first}, shortest.prepare());
    ASSERT_TRUE(one.stopInWrite()) << "it did not take the turn beside the lock";
    const Result b = other.finish();
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, pty.path() + ": Success\n" + busy);
    ASSERT_EQ(kill(one.pid(), SIGCONT), 0);
    const Result a = one.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(a.line == first) << a.line.size() << " bytes, not the holder's command alone";
}

// A holder of ours stands still (stopped) for 0.6 s with another program's
// lock beyond its record; then its turn ends (it is killed). The run waiting
// behind both counts that end as progress, once: it gives up behind the
// other program's lock a waiting run's bound after the end.
TEST(PortcmdTurnEnds, TheEndOfAStillHoldersTurnWithALockBehindItIsProgressOnce)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    using Clock = std::chrono::steady_clock;
    Pty pty;
    const Locker program(pty.path(), {{Kind::Ofd, F_WRLCK, serialline::firstStart + 1000, 10}});
    ASSERT_TRUE(program.held());
    Answerer shortest({SYS_getrandom}, drawing(0));
    Answerer longest({SYS_getrandom}, drawing(topDraw));
    Process one({portcmd, pty.name(), longCommand(120000)}, shortest.prepare());
    ASSERT_TRUE(one.stopInWrite()) << "it did not take the turn beside the lock";
    const Clock::time_point started = Clock::now();
    Process other({portcmd, pty.name(), "SECOND"}, longest.prepare());
    ASSERT_TRUE(other.waitUntilBlockedIn(SYS_fcntl));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(600));
    ASSERT_EQ(kill(one.pid(), SIGKILL), 0);
    const double endedAt = std::chrono::duration<double>(Clock::now() - started).count();
    const Result b = other.finish();
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, pty.path() + ": Success\n" + locked);
    const double bound = secondsOf(serialline::longestWaitForTurn);
    EXPECT_GT(b.seconds - endedAt, bound * 0.9) << "the end of the holder's turn was not progress";
    EXPECT_LT(b.seconds - endedAt, bound * 3) << "the end was progress more than once";
}

// Holders one after another, each drawn below the one before, each holding
// the turn still for 0.6 s until it is killed and the next, waiting, takes
// it. The run behind them cannot take the turn while another program's lock
// stands beyond their records: it sees each new holder as progress, though
// its record is smaller, and sends once that lock is gone.
TEST(PortcmdTurnChain, EachNewHolderIsProgressThoughItsRecordIsSmaller)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    using Clock = std::chrono::steady_clock;
    static constexpr auto held = std::chrono::milliseconds(600);
    Pty pty;
    std::optional<Locker> program;
    program.emplace(
        pty.path(), std::vector<Lock>{{Kind::Ofd, F_WRLCK, serialline::lastStart - 1000, 10}});
    ASSERT_TRUE(program->held());
    const std::vector<std::uint32_t> draws{2000000, 1000000, 0};
    std::vector<std::unique_ptr<Answerer>> answerers;
    std::vector<std::unique_ptr<Process>> holders;
    auto start = [&](std::size_t k) {
        answerers.push_back(
            std::make_unique<Answerer>(std::vector<long>{SYS_getrandom}, drawing(draws[k])));
        // The first fills the pty, and each after it is held at once.
        const std::string command = k == 0 ? longCommand(120000) : std::string(16, 'A');
        holders.push_back(std::make_unique<Process>(
            std::vector<std::string>{portcmd, pty.name(), command}, answerers.back()->prepare()));
    };
    start(0);
    ASSERT_TRUE(holders[0]->waitUntilBlockedInWrite());
    Clock::time_point took = Clock::now();
    Answerer longest({SYS_getrandom}, drawing(topDraw));
    Process waiting({portcmd, pty.name(), "SECOND"}, longest.prepare());
    ASSERT_TRUE(waiting.waitUntilBlockedIn(SYS_fcntl));
    for (std::size_t k = 1; k <= draws.size(); ++k) {
        if (k < draws.size()) {
            start(k);
            ASSERT_TRUE(holders[k]->waitUntilBlockedIn(SYS_fcntl));
        }
        std::this_thread::sleep_until(took + held);
        ASSERT_EQ(kill(holders[k - 1]->pid(), SIGKILL), 0);
        if (k < draws.size()) {
            ASSERT_TRUE(holders[k]->waitUntilBlockedInWrite()) << "holder " << k << " has no turn";
            took = Clock::now();
        }
    }
    [[maybe_unused]] const std::string first = pty.arrived();
    program.reset();
    const Result r = waiting.finish(&pty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, pty.path() + ": Success\n");
    EXPECT_EQ(r.line, "SECOND");
}

const std::string notTaken = "portcmd: the command was not sent: the line did not take it "
                             "(is flow control on and the device not ready?)\n";

// A holder whose set-up takes four of its ticks (each ends a call that the
// test never answers, until the fifth runs) and whose line is then held by
// XOFF: it gives up a holder's bound after its write began. The run behind
// it counted from the moment it saw the holder take the turn, and gives it a
// few ticks more than a holder gives itself: it outlasts the holder, and
// sends once the line is let go.
TEST(PortcmdTurnMargin, ARunBehindAHolderThatGivesUpOnAHeldLineOutlastsItAndSends)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper's own calls would be answered too";
    }
    std::atomic<int> setUps{0};
    Answerer slow({SYS_ioctl}, [&setUps](const Call& call) {
        Answer answer;
        if (call.args[1] == TCSETS && setUps++ < 4) {
            answer.kind = Answer::Kind::Hold;
        }
        return answer;
    });
    Pty pty;
    pty.sendXoff();
    Process one({portcmd, pty.name(), "FIRST"}, slow.prepare());
    for (int i = 0; i < 5000 && setUps == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(setUps, 0) << "it never set the line up";
    Process other({portcmd, pty.name(), "SECOND"});
    const Result a = one.finish();
    pty.sendXon();
    const Result b = other.finish(&pty);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, pty.path() + ": Success\n" + notTaken);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, pty.path() + ": Success\n");
    EXPECT_EQ(b.line, "SECOND");
}

} // namespace
