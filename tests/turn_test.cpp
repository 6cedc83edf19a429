// Turns between runs, as the runs themselves meet them: holders that pass
// the turn on without moving, stops at the moment a wait is judged, and
// nodes that only seem to be the port's.
#include "harness.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

const std::string portcmd = PORTCMD_PATH;
const std::string busy = "portcmd: the command was not sent: another run is using the port\n";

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

[[noreturn]] void exec(const std::vector<std::string>& argv)
{
    std::vector<char*> args(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), args.begin(),
        [](const std::string& word) { return const_cast<char*>(word.c_str()); });
    execv(args[0], args.data());
    _exit(127);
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
            exec(argv);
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
    const pid_t child = fork();
    if (child == 0) {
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
        if (fds[1].revents & POLLIN) {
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

const std::string powerOn = "\r*pow=on#\r";

// Longer than all the pty buffers hold, so the writer must block.
std::string longCommand(std::size_t size = 120000)
{
    std::string command(size, '\0');
    for (std::size_t i = 0; i < command.size(); ++i) {
        command[i] = static_cast<char>(1 + i % 255);
    }
    return command;
}

// A stop is never a give-up: a run stopped at any moment of a wait, the
// call that is judged included, and let go while it is stopped, goes on
// once continued. Counted in the run's own sleeps, about one a tick: the
// write is judged on the call after its twentieth tick without progress,
// the wait for a turn on the call after its twenty-fifth.
class PortcmdStops : public testing::TestWithParam<int> {};

TEST_P(PortcmdStops, StoppedInAHeldWriteAndLetGoMeanwhileSends)
{
    Pty pty;
    pty.sendXoff();
    Process process({portcmd, pty.name()});
    ASSERT_TRUE(process.waitUntilBlockedInWrite());
    ASSERT_TRUE(process.waitForSleeps(process.sleeps() + GetParam()));
    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(process.waitForState('T'));
    pty.sendXon();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const Result r = process.finish(&pty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.line, powerOn);
}

TEST_P(PortcmdStops, StoppedWaitingForATurnThatFreesMeanwhileTakesIt)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    Pty pty;
    const std::string first = longCommand();
    Process one({portcmd, pty.name(), first});
    ASSERT_TRUE(one.stopInWrite()); // holds the turn, making no progress
    Process other({portcmd, pty.name(), "SECOND"});
    ASSERT_TRUE(other.waitUntilBlockedIn(SYS_fcntl));
    ASSERT_TRUE(other.waitForSleeps(other.sleeps() + GetParam() + 5));
    ASSERT_EQ(kill(other.pid(), SIGSTOP), 0);
    ASSERT_TRUE(other.waitForState('T'));
    ASSERT_EQ(kill(one.pid(), SIGCONT), 0);
    const Result a = one.finish(&pty); // the turn is free from here on
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(other.pid(), SIGCONT), 0);
    const Result b = other.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(a.line + b.line == first + "SECOND") << "not both commands, one after the other";
}

// Sleeps before the stop, counted for the write (the wait for a turn has
// five ticks more): at 20 the stop comes in the call that is judged.
INSTANTIATE_TEST_SUITE_P(AfterSleeps, PortcmdStops, testing::Values(18, 19, 20),
    [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

} // namespace
