// portcmd, run as a process against pseudo-terminals, null, full and missing nodes.
#include "cases.hpp"
#include "harness.hpp"
#include "ticks.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace {

const std::string portcmd = programPath("PORTCMD_TEST_PORTCMD", PORTCMD_PATH);
const std::string echoed = "@: Success\n";
const std::string badDescriptor = "portcmd: writing the command failed: Bad file descriptor";

// Each MARK in text becomes path.
std::string withPath(std::string text, const std::string& path, char mark = '@')
{
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, 1, path);
        at += path.size();
    }
    return text;
}

// hint: a line that the open's failure adds.
std::string openFailure(const std::string& description, const std::string& hint = "")
{
    return echoed + "open_port: Unable to open - @: " + description + "\n" + hint + badDescriptor;
}

// For a name given as the path /dev/REST.
std::string pathHint(const std::string& rest)
{
    return "portcmd: give the name below /dev/: " + rest + ", not /dev/" + rest + "\n";
}

const std::string notTaken = "portcmd: the command was not sent: the line did not take it "
                             "(is flow control on and the device not ready?)\n";
const std::string notSetUp = "portcmd: the line could not be set up: ";
const std::string notApplied = "the port did not take 115200 baud with clocal and cread\n";

// PtyWithoutNull: the pty, on a /dev of the test's own without null.
// PathOf...: the node's path given as the name (/dev/pts/N, so /dev//dev/pts/N).
enum class Node {
    Pty,
    PtyWithoutNull,
    UnreadablePty,
    PtyWithoutAdministration,
    Null,
    Full,
    Urandom,
    Missing,
    EmptyName,
    PathOfPty,
    PathOfMissing
};

bool missing(Node node)
{
    return node == Node::Missing || node == Node::PathOfPty || node == Node::PathOfMissing;
}

using Case = cases::Case<Node>;

class PortcmdRun : public testing::TestWithParam<Case> {};

TEST_P(PortcmdRun, LineStandardErrorAndStatus)
{
    const Case& c = GetParam();
    if (c.node == Node::PtyWithoutNull && wrapped()) {
        GTEST_SKIP() << "the wrapper itself takes the descriptor that the caller closed";
    }
    Pty pty;
    PrivateDev dev;
    std::string name;
    Prepare forNode;
    switch (c.node) {
    case Node::Pty: name = pty.name(); break;
    case Node::PtyWithoutNull:
        name = pty.name();
        dev.bind(name, pty.path());
        dev.withoutNull();
        forNode = [&dev] { return dev.enter(); };
        break;
    case Node::UnreadablePty:
        name = pty.name();
        ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
        forNode = withoutFileAccessOverride;
        break;
    case Node::PtyWithoutAdministration:
        name = pty.name();
        forNode = withoutAdministration;
        break;
    case Node::Null: name = "null"; break;
    case Node::Full: name = "full"; break;
    case Node::Urandom: name = "urandom"; break;
    case Node::Missing: name = "portcmd-test-no-such-node"; break;
    case Node::EmptyName: name = ""; break;
    case Node::PathOfPty: name = pty.path(); break;
    case Node::PathOfMissing: name = "/dev/portcmd-test-no-such-node"; break;
    }
    ASSERT_NE(access(("/dev/" + name).c_str(), F_OK) == 0, missing(c.node));

    std::vector<std::string> argv{portcmd, name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = runUnder(pty, argv, c.on, forNode);
    if (!r.started && r.refusal.skip) {
        GTEST_SKIP() << r.refusal.why;
    }
    ASSERT_TRUE(r.started) << r.refusal.why;
    // @ is the node's path as opened, % the test's pty's name.
    cases::expectRun(r, c, withPath(withPath(c.err, "/dev/" + name), pty.name(), '%'), pty);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdRun,
    testing::Values(Case{.name = "DefaultCommand", .line = powerOn, .err = echoed, .quick = true},
        Case{.name = "GivenCommandAsItIs", .args = {"X"}, .line = "X", .err = echoed},
        Case{.name = "ThirdArgumentIgnored", .args = {"A", "B"}, .line = "A", .err = echoed},
        Case{.name = "EmptyCommandWritesNothing", .args = {""}, .err = echoed},
        Case{.name = "ControlBytesUntranslated",
            .args = {"\x01\x1b[0m\n\r\x7f\xff"},
            .line = "\x01\x1b[0m\n\r\x7f\xff",
            .err = echoed},
        Case{.name = "PortOutputProcessingKept",
            .on = {.settings = Settings::Cooked},
            .args = {"a\nb"},
            .line = "a\r\nb",
            .err = echoed},
        Case{.name = "NotATerminal", .node = Node::Null, .err = echoed},
        Case{.name = "NodeWhoseQueueIsUnaskable",
            .node = Node::Urandom,
            .args = {"X"},
            .err = echoed},
        Case{.name = "WriteFails",
            .node = Node::Full,
            .err = echoed + "portcmd: writing the command failed: No space left on device",
            .status = 1},
        Case{.name = "MissingNode",
            .node = Node::Missing,
            .err = openFailure("No such file or directory"),
            .status = 1},
        Case{.name = "PathOfMissingNodeHintsAtTheName",
            .node = Node::PathOfMissing,
            .err = openFailure("No such file or directory", pathHint("portcmd-test-no-such-node")),
            .status = 1},
        Case{.name = "PathOfPtyHintsAtTheNameAndLeavesItAlone",
            .node = Node::PathOfPty,
            .args = {"X"},
            .err = openFailure("No such file or directory", pathHint("%")),
            .status = 1,
            .opensNode = false},
        Case{.name = "MissingNodeEmptyCommand",
            .node = Node::Missing,
            .args = {""},
            .err = openFailure("No such file or directory"),
            .status = 1},
        Case{.name = "EmptyNameIsDevItself",
            .node = Node::EmptyName,
            .err = openFailure("Is a directory"),
            .status = 1},
        Case{.name = "UnreadableNode",
            .node = Node::UnreadablePty,
            .err = openFailure("Permission denied"),
            .status = 1},
        // Root too, who could open it.
        Case{.name = "OpenedAloneByAnotherProgramIsBusy",
            .on = {.far = Far::Alone},
            .err = openFailure("Device or resource busy"),
            .status = 1},
        Case{.name = "OpenedAloneByAnotherProgramIsBusyUnprivileged",
            .node = Node::PtyWithoutAdministration,
            .on = {.far = Far::Alone},
            .err = openFailure("Device or resource busy"),
            .status = 1},
        Case{.name = "WriteTakingNothingFails",
            .on = {.fault = Fault::WriteTakesNothing},
            .err = echoed + "portcmd: writing the command failed: Input/output error",
            .status = 1},
        Case{.name = "UnreadableSettingsAreNotApplied",
            .on = {.fault = Fault::SettingsUnreadable},
            .line = powerOn,
            .err = echoed},
        Case{.name = "RefusedSettingsSendNothing",
            .on = {.fault = Fault::SettingsRefused},
            .err = echoed + notSetUp + "Input/output error\n",
            .status = 1},
        Case{.name = "IgnoredSettingsSendNothing",
            .on = {.fault = Fault::SettingsIgnored},
            .err = echoed + notSetUp + notApplied,
            .status = 1},
        Case{.name = "IgnoredSpeedSendsNothing",
            .on = {.settings = Settings::SlowWithClocalAndCread, .fault = Fault::SettingsIgnored},
            .err = echoed + notSetUp + notApplied,
            .status = 1},
        Case{.name = "IgnoredClocalSendsNothing",
            .on = {.settings = Settings::FastWithoutClocal, .fault = Fault::SettingsIgnored},
            .err = echoed + notSetUp + notApplied,
            .status = 1},
        Case{.name = "QueueUnaskableWithEinvalIsNoQueue",
            .on = {.fault = Fault::NoQueue},
            .line = powerOn,
            .err = echoed},
        Case{.name = "PortGoneIsReported",
            .on = {.fault = Fault::QueueGone},
            .line = powerOn,
            .err = echoed + "portcmd: the command was not sent: Input/output error\n",
            .status = 1},
        Case{.name = "DrainThatNeverEndsIsGivenUpAfterASecond",
            .on = {.fault = Fault::DrainNeverReturns},
            .line = powerOn,
            .err = echoed + notTaken,
            .status = 1,
            .aboutASecond = true},
        Case{.name = "XoffLineIsGivenUpAfterASecond",
            .on = {.far = Far::Xoff},
            .line = powerOn,
            .err = echoed + notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "OthersBytesHeldDoNotHoldTheSetUp",
            .on = {.far = Far::Xoff, .fault = Fault::OthersBytesHeld},
            .line = powerOn,
            .err = echoed + notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "WatchedByATerminalProgram",
            .on = {.far = Far::Watched},
            .line = powerOn,
            .err = echoed},
        Case{.name = "AlarmBlockedReadingLine",
            .on = {.caller = Caller::AlarmBlocked},
            .line = powerOn,
            .err = echoed},
        Case{.name = "AlarmBlockedUnreadLine",
            .on = {.far = Far::Unread, .caller = Caller::AlarmBlocked},
            .args = {longCommand()},
            .line = longCommand(),
            .err = echoed + notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "AlarmBlockedXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::AlarmBlocked},
            .line = powerOn,
            .err = echoed + notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "StandardErrorClosedUnreadLine",
            .on = {.far = Far::Unread, .caller = Caller::StandardErrorClosed},
            .args = {longCommand()},
            .line = longCommand(),
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "StandardErrorClosedXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorClosed},
            .line = powerOn,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "StandardDescriptorsClosed",
            .on = {.caller = Caller::StandardDescriptorsClosed},
            .line = powerOn},
        Case{.name = "NoNullForAClosedDescriptorSendsNothing",
            .node = Node::PtyWithoutNull,
            .on = {.caller = Caller::StandardInputClosed},
            .err = echoed +
                "open_port: Unable to open /dev/null for a closed standard descriptor: No such "
                "file or directory\n" +
                badDescriptor,
            .status = 1,
            .opensNode = false},
        Case{.name = "NoNullForAClosedStandardErrorSendsNothing",
            .node = Node::PtyWithoutNull,
            .on = {.caller = Caller::StandardErrorClosed},
            .status = 1,
            .opensNode = false},
        Case{.name = "TimerDeniedSendsNothing",
            .on = {.caller = Caller::TimerDenied},
            .err = echoed +
                "portcmd: the command was not sent: the timer that bounds the wait could not be "
                "started: Operation not permitted\n",
            .status = 1,
            .opensNode = false},
        // Whatever standard error does, the command goes (or is given up)
        // in its bound: a message that cannot be written is dropped.
        Case{.name = "StandardErrorUnreadReadingLine",
            .on = {.caller = Caller::StandardErrorUnread},
            .line = powerOn},
        Case{.name = "StandardErrorUnreadUnreadLine",
            .on = {.far = Far::Unread, .caller = Caller::StandardErrorUnread},
            .args = {longCommand()},
            .line = longCommand(),
            .status = 1,
            .cut = true},
        Case{.name = "StandardErrorUnreadAfterTheEchoXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorUnreadAfterTheEcho},
            .line = powerOn,
            .status = 1,
            .cut = true},
        Case{.name = "StandardErrorReaderGoneReadingLine",
            .on = {.caller = Caller::StandardErrorReaderGone},
            .line = powerOn},
        Case{.name = "StandardErrorReaderGoneXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorReaderGone},
            .line = powerOn,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "EchoUnmovedByTheStartUpsErrors",
            .on = {.caller = Caller::RandomUnseeded},
            .line = powerOn,
            .err = echoed}),
    cases::nameOf<Node>);

TEST(PortcmdUsage, NoDeviceNameShowsUsageAndOpensNothing)
{
    const Result r = run({portcmd});
    EXPECT_TRUE(r.err.starts_with("usage: portcmd DEVICE [COMMAND]\n")) << r.err;
    EXPECT_NE(r.err.find("below /dev/"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nSee portcmd(1).\n")) << r.err;
    EXPECT_EQ(r.err.find(": Success"), std::string::npos) << "echoed a path: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

// --help and --version, only as the sole argument, print on standard output
// and open nothing; as anything else they are device names.
struct WordCase {
    const char* name;
    std::vector<std::string> args;
    bool fullOutput; // standard output is /dev/full
    std::string out;
    std::string err; // as a prefix
    int status;
    std::string outEnd{}; // how standard output ends
};

std::ostream& operator<<(std::ostream& out, const WordCase& c) { return out << c.name; }

class PortcmdWords : public testing::TestWithParam<WordCase> {};

TEST_P(PortcmdWords, OutputAndStatus)
{
    const WordCase& c = GetParam();
    std::vector<std::string> argv{portcmd};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = run(argv, nullptr, [&c]() -> std::optional<Refusal> {
        if (c.fullOutput && dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO) == -1) {
            return Refusal{false, "cannot put /dev/full on standard output"};
        }
        return std::nullopt;
    });
    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.outEnd)) << r.out;
    EXPECT_EQ(c.out.empty(), r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(c.err.empty(), r.err.empty()) << r.err;
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdWords,
    testing::Values(
        WordCase{"Version", {"--version"}, false, "portcmd " PORTCMD_VERSION "\n", "", 0},
        WordCase{"Help", {"--help"}, false,
            "usage: portcmd DEVICE [COMMAND]\n   or: portcmd --help | --version\n", "", 0,
            "\nExit status: 0 when the port sent every byte, 1 when it did not,\n2 when no DEVICE "
            "was given.\nSee portcmd(1).\n"},
        WordCase{"HelpToAFullOutputFails", {"--help"}, true, "",
            "portcmd: standard output: No space left on device\n", 1},
        WordCase{"HelpWithACommandIsADeviceName", {"--help", "X"}, false, "",
            "/dev/--help: Success\nopen_port: Unable to open - /dev/--help: No such file", 1},
        WordCase{"OtherWordsAreDeviceNames", {"-h"}, false, "",
            "/dev/-h: Success\nopen_port: Unable to open - /dev/-h: No such file", 1},
        WordCase{"HelpAsAPathIsADeviceName", {"/dev/--help"}, false, "",
            "/dev//dev/--help: Success\nopen_port: Unable to open - /dev//dev/--help: No such "
            "file or directory\nportcmd: give the name below /dev/: --help, not /dev/--help\n",
            1}),
    [](const testing::TestParamInfo<WordCase>& info) { return std::string(info.param.name); });

TEST(PortcmdLongCommand, SlowReaderGetsEveryByte)
{
    Pty pty;
    const std::string command = longCommand();
    Process process({portcmd, pty.name(), command});
    const Result r = process.finish(&pty, Reader{1024, 1});
    EXPECT_EQ(r.line.size(), command.size());
    EXPECT_TRUE(r.line == command) << "the bytes differ";
    EXPECT_EQ(r.err, withPath(echoed, pty.path()));
    EXPECT_EQ(r.status, 0);
}

TEST(PortcmdLongCommand, StopAndContinueInTheWriteLosesNothing)
{
    Pty pty;
    const std::string command = longCommand();
    Process process({portcmd, pty.name(), command});
    ASSERT_TRUE(process.waitUntilBlockedInWrite());
    pid_t session = 0;
    EXPECT_EQ(ioctl(pty.master(), TIOCGSID, &session), -1)
        << "the node became the controlling terminal of session " << session;

    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(process.waitForState('T'));
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const Result r = process.finish(&pty);
    EXPECT_EQ(r.line.size(), command.size());
    EXPECT_TRUE(r.line == command) << "the bytes differ";
    EXPECT_EQ(r.err, withPath(echoed, pty.path()));
    EXPECT_EQ(r.status, 0);
}

// A line that takes nothing: the write waits a second for room, then gives up.
TEST(PortcmdLongCommand, HeldLineIsGivenUpAfterASecond)
{
    Pty pty;
    Process process({portcmd, pty.name(), longCommand()});
    const Result r = process.finish(); // nobody reads the line
    EXPECT_EQ(r.err, withPath(echoed, pty.path()) + notTaken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(notAboutAHeldLine(r), "");
}

// Pauses shorter than a second, well over a second in all: the rule counts from
// the last progress, not from the start.
TEST(PortcmdLongCommand, SlowLineThatKeepsMovingIsNotCutShort)
{
    Pty pty;
    const std::string command = longCommand(std::size_t{128} * 1024 - 1);
    Process process({portcmd, pty.name(), command});
    const Result r = process.finish(&pty, Reader{49152, 700, true});
    EXPECT_EQ(r.line.size(), command.size());
    EXPECT_TRUE(r.line == command) << "the bytes differ";
    EXPECT_EQ(r.err, withPath(echoed, pty.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.seconds, 1.2) << "the reader's pauses did not hold the line";
}

// A stop is not a held line: stopped for 2 s while the line goes on moving,
// the run still sends every byte. The line pauses a few ticks first, so that
// the stop comes while the write waits for room and has taken nothing yet.
TEST(PortcmdLongCommand, StoppedForTwoSecondsOnAMovingLineLosesNothing)
{
    Pty pty;
    const std::string command = longCommand(120000);
    Process process({portcmd, pty.name(), command});
    ASSERT_TRUE(process.waitUntilBlockedInWrite());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(process.waitForState('T'));
    std::string line;
    const auto stopped = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(2)) {
        line += pty.arrived();
    }
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    const Result r = process.finish(&pty);
    line += r.line;
    EXPECT_EQ(line.size(), command.size());
    EXPECT_TRUE(line == command) << "the bytes differ";
    EXPECT_EQ(r.err, withPath(echoed, pty.path()));
    EXPECT_EQ(r.status, 0);
}

// A background job whose controlling terminal is the port, as a shell with
// job control runs it: the set-up stops it with SIGTTOU, as stty -F is
// stopped. The shell continues it a little over a tick after each stop: in
// the background, or brought to the foreground.
struct Job {
    int status = -1;
    int continues = 0;
    std::string err;
};

Job runAsJob(const Pty& pty, const std::vector<std::string>& argv, bool foreground)
{
    std::array<int, 2> err{};
    std::array<int, 2> report{};
    if (pipe2(err.data(), O_CLOEXEC) != 0 || pipe2(report.data(), O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t shell = fork();
    if (shell == 0) {
        setsid();
        const int tty = open(pty.path().c_str(), O_RDWR | O_CLOEXEC);
        if (tty == -1 || ioctl(tty, TIOCSCTTY, 0) != 0) {
            _exit(126);
        }
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(err[1], STDERR_FILENO);
            execOrExit(argv);
        }
        setpgid(job, job);
        int status = 0;
        int continues = 0;
        constexpr int mostContinues = 100; // a job that never ends fails, not the suite
        while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
            if (continues == mostContinues) {
                kill(job, SIGKILL);
            }
            // Stopped for more than a tick: the continue hands one over.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (foreground) {
                tcsetpgrp(tty, job);
            }
            ++continues;
            kill(job, SIGCONT);
        }
        const int result[] = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, continues};
        [[maybe_unused]] const ssize_t n = write(report[1], result, sizeof result);
        _exit(0);
    }
    close(err[1]);
    close(report[1]);
    Job job;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = read(err[0], buffer.data(), buffer.size())) > 0;) {
        job.err.append(buffer.data(), static_cast<std::size_t>(n));
    }
    int result[2] = {-1, 0};
    if (read(report[0], result, sizeof result) == sizeof result) {
        job.status = result[0];
        job.continues = result[1];
    }
    waitpid(shell, nullptr, 0);
    close(err[0]);
    close(report[0]);
    return job;
}

TEST(PortcmdJobControl, StoppedByTheSetUpThenBroughtToTheForegroundSends)
{
    if (wrapped()) {
        GTEST_SKIP() << "the job would be the wrapper";
    }
    Pty pty;
    const Job job = runAsJob(pty, {portcmd, pty.name(), "X"}, true);
    EXPECT_EQ(job.continues, 1) << "not stopped once by SIGTTOU";
    EXPECT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(job.err, withPath(echoed, pty.path()));
    EXPECT_EQ(pty.arrived(), "X");
}

// Each continue in the background hands over a tick without progress: it
// ends after its rule's worth of them, and the one after it that is judged
// (one fewer when a tick came while it ran), with nothing sent.
TEST(PortcmdJobControl, ContinuedInTheBackgroundOverAndOverGivesUp)
{
    if (wrapped()) {
        GTEST_SKIP() << "the job would be the wrapper";
    }
    Pty pty;
    const Job job = runAsJob(pty, {portcmd, pty.name(), "X"}, false);
    EXPECT_EQ(job.status, 1);
    EXPECT_EQ(job.err,
        withPath(echoed, pty.path()) +
            "portcmd: the line could not be set up: Interrupted system call\n");
    EXPECT_GE(job.continues, serialline::longestStall);
    EXPECT_LE(job.continues, serialline::longestStall + 1);
    EXPECT_EQ(pty.arrived(), "");
}

// Two runs at once on one port take turns: the second waits for as long as
// the first moves, and then sends, its command after the first one's.
struct TurnCase {
    const char* name;
    Reader reader;
    Fault fault = Fault::None;
    // The first moves for well over a waiting run's bound, and the second
    // waits all the while: it must see each move. Its command is short.
    bool long_ = false;
};

// Twice the bound of a run waiting for its turn, in seconds.
constexpr double twiceAWaitingRunsBound = 2 * secondsOf(serialline::longestWaitForTurn);

std::ostream& operator<<(std::ostream& out, const TurnCase& c) { return out << c.name; }

class PortcmdTurns : public testing::TestWithParam<TurnCase> {};

TEST_P(PortcmdTurns, TheSecondRunWaitsWhileTheFirstMovesThenSendsAfterIt)
{
    const TurnCase& c = GetParam();
    Pty pty;
    const std::string first = longCommand(120000);
    const std::string second(c.long_ ? 4096 : 120000, '~');
    const std::string echo = withPath(echoed, pty.path());
    for (int round = 1; round <= 2; ++round) {
        Process one({portcmd, pty.name(), first}, withFault(c.fault));
        // Nobody reads yet: the first blocks with the turn.
        ASSERT_TRUE(one.waitUntilBlockedInWrite()) << "round " << round;
        Process other({portcmd, pty.name(), second}, withFault(c.fault));
        const Result a = one.finish(&pty, c.reader);
        const Result b = other.finish(&pty, c.reader);
        for (const Result* r : {&a, &b}) {
            EXPECT_EQ(r->status, 0) << "round " << round << ": " << r->err;
            EXPECT_EQ(r->err, echo) << "round " << round;
        }
        EXPECT_TRUE(a.line + b.line == first + second)
            << "round " << round << ": " << a.line.size() + b.line.size()
            << " bytes, not the first command whole, then the second";
        if (c.long_) {
            EXPECT_GT(b.seconds, twiceAWaitingRunsBound) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdTurns,
    testing::Values(TurnCase{"Fast", Reader{}}, TurnCase{"FirstForHalfASecond", Reader{16384, 60}},
        // Some 3 s for the first command.
        TurnCase{"FirstForTwiceTheWait", Reader{2048, 60}, Fault::None, true},
        TurnCase{"FirstForTwiceTheWaitWithoutQueues", Reader{2048, 60}, Fault::NoQueue, true}),
    [](const testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

const std::string busy = "portcmd: the command was not sent: another run is using the port\n";

// A run that has the port but is stopped makes no progress: the next one
// gives up after about a second, having written nothing.
TEST(PortcmdTurnsHeld, StoppedHolderMakesTheNextRunGiveUpAsBusy)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    Pty pty;
    const std::string first = longCommand(120000);
    Process one({portcmd, pty.name(), first});
    ASSERT_TRUE(one.stopInWrite());
    const Result b = run({portcmd, pty.name(), "SECOND"});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, withPath(echoed, pty.path()) + busy);
    EXPECT_EQ(notAboutABusyPort(b), "");
    ASSERT_EQ(kill(one.pid(), SIGCONT), 0);
    const Result a = one.finish(&pty);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(a.line == first) << a.line.size() << " bytes, not the first command alone";
}

// A run that reaches a pty through another node of it, tty (its controlling
// terminal, on one of its standard descriptors as a shell hands it over),
// waits for the run that has the pty, and the other way round. (devpts opens
// a pty only through its own node: a second node made with mknod is for a
// real port, in the guest machines.)
struct TwoNodes {
    const char* name;
    bool ttyFirst;
    int terminalOn; // the tty run's standard descriptor that is its terminal
};

std::ostream& operator<<(std::ostream& out, const TwoNodes& c) { return out << c.name; }

class PortcmdTurnsPerPort : public testing::TestWithParam<TwoNodes> {};

TEST_P(PortcmdTurnsPerPort, RunsOnTwoNodesOfOnePtyTakeTurns)
{
    if (emulated()) {
        GTEST_SKIP() << noDeviceEmulated;
    }
    const TwoNodes& c = GetParam();
    Pty pty;
    const Prepare asTty = [&pty, &c] { return withControllingTerminal(pty.path(), c.terminalOn); };
    // The first moves for some 3 s, twice a waiting run's bound, so that the
    // second must see each move.
    const std::string first = longCommand(120000);
    const std::string second(4096, '~');
    const Prepare none;
    Process one({portcmd, c.ttyFirst ? "tty" : pty.name(), first}, c.ttyFirst ? asTty : none);
    ASSERT_TRUE(one.waitUntilBlockedInWrite()) << one.finish().err;
    Process two({portcmd, c.ttyFirst ? pty.name() : "tty", second}, c.ttyFirst ? none : asTty);
    const Result a = one.finish(&pty, Reader{2048, 60});
    const Result b = two.finish(&pty, Reader{2048, 60});
    ASSERT_TRUE(b.started) << b.refusal.why;
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_GT(b.seconds, twiceAWaitingRunsBound);
    // A tty run's echo goes to the line when its standard error is the pty,
    // unless the first run's bytes left it no room for a second: then it is
    // dropped.
    std::string line = a.line + b.line;
    if (const std::size_t at = line.find("/dev/tty: Success\n");
        c.terminalOn == STDERR_FILENO && at != std::string::npos) {
        line.erase(at, std::string("/dev/tty: Success\n").size());
    }
    EXPECT_TRUE(line == first + second)
        << line.size() << " bytes, not the first command whole, then the second";
}

INSTANTIATE_TEST_SUITE_P(Cases, PortcmdTurnsPerPort,
    testing::Values(TwoNodes{"PtyThenTtyOnInput", false, STDIN_FILENO},
        TwoNodes{"TtyOnInputThenPty", true, STDIN_FILENO},
        TwoNodes{"PtyThenTtyOnOutput", false, STDOUT_FILENO},
        TwoNodes{"PtyThenTtyOnError", false, STDERR_FILENO}),
    [](const testing::TestParamInfo<TwoNodes>& info) { return std::string(info.param.name); });

// On a pty exit 0 means written: a run given up on a held line later must
// not throw away what an earlier run wrote and nobody has read yet.
TEST(PortcmdTurnsHeld, HeldRunKeepsWhatAnEarlierRunSent)
{
    if (emulated()) {
        GTEST_SKIP() << noDeviceEmulated;
    }
    Pty pty;
    const std::string first = longCommand(12000); // fits in the pty's buffer
    const Result a = run({portcmd, pty.name(), first});
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string second(120000, '~');
    const Result b = run({portcmd, pty.name(), second}); // nobody reads
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, withPath(echoed, pty.path()) + notTaken);
    const std::string line = pty.arrived();
    EXPECT_TRUE(line.starts_with(first)) << "of the first command, not all arrived";
    EXPECT_TRUE(second.starts_with(line.substr(std::min(line.size(), first.size()))))
        << "after the first command, more than the start of the second arrived";
}

// A file that fills up part-way: the name may lead out of /dev/, and a file
// size limit lets the first write take only part of the command.
TEST(PortcmdShortWrite, NearlyFullFileTakesWhatFitsThenFailureIsReported)
{
    if (wrapped()) {
        GTEST_SKIP() << "the wrapper's own log would hit the file size limit";
    }
    char dir[] = "/tmp/portcmd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/line";
    std::ofstream(file).close(); // portcmd creates nothing
    const Result r = run({portcmd, ".." + file}, nullptr, []() -> std::optional<Refusal> {
        const rlimit fourBytes{4, 4};
        signal(SIGXFSZ, SIG_IGN); // so that the write fails with EFBIG instead
        if (setrlimit(RLIMIT_FSIZE, &fourBytes) != 0) {
            return Refusal{false, "setrlimit"};
        }
        return std::nullopt;
    });
    std::ifstream in(file, std::ios::binary);
    const std::string written(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(file.c_str());
    rmdir(dir);

    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_EQ(written, "\r*po");
    EXPECT_EQ(r.err,
        withPath(echoed + "portcmd: writing the command failed: File too large", "/dev/.." + file));
    EXPECT_EQ(r.status, 1);
}

// A FIFO opens for reading and writing, so the run is a reader of its own:
// with a reader the bytes reach it; without one they go when the run closes
// the FIFO, and the run has still written them all, exit 0.
TEST(PortcmdFifo, ReachesAReaderAndWithoutOneIsLost)
{
    char dir[] = "/tmp/portcmd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool withReader : {true, false}) {
        int reader = withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const Result r = run({portcmd, ".." + fifo});
        if (!withReader) {
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        ASSERT_NE(reader, -1);
        std::array<char, 64> bytes{};
        const ssize_t n = read(reader, bytes.data(), bytes.size());
        close(reader);
        EXPECT_EQ(std::string(bytes.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            withReader ? powerOn : "")
            << (withReader ? "with" : "without") << " a reader";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, withPath(echoed, "/dev/.." + fifo));
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

// Under a tight address-space limit the name's path cannot be built.
TEST(PortcmdMemory, OutOfMemoryIsReportedNotAborted)
{
    if (wrapped() || sanitized()) {
        GTEST_SKIP() << "address-space limits mean nothing under a wrapper or sanitizer";
    }
    const std::string name(131000, 'n'); // about the longest argument there can be
    const std::string path = "/dev/" + name;
    const std::string outOfMemory = "portcmd: out of memory\n";
    const std::string completed = withPath(openFailure("File name too long"), path);

    enum Outcome { NotStarted, OutOfMemory, Completed, Unexpected };
    auto runWithin = [&](rlim_t bytes) {
        const Result r = run({portcmd, name}, nullptr, [bytes]() -> std::optional<Refusal> {
            const rlimit limit{bytes, bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                return Refusal{false, "setrlimit"};
            }
            return std::nullopt;
        });
        // Too little to reach main: the kernel, the loader or the C library gives
        // up, with 127 (a status portcmd never uses) and no line of portcmd's own.
        const bool startUpFailed =
            (r.err.empty() && (r.signal == SIGSEGV || r.signal == SIGKILL)) ||
            (r.status == 127 && !r.err.starts_with("/dev/") && !r.err.starts_with("portcmd: "));
        if (!r.started || startUpFailed) {
            return NotStarted;
        }
        if (r.status == 1 &&
            (r.err == outOfMemory || r.err == withPath(echoed, path) + outOfMemory)) {
            return OutOfMemory;
        }
        if (r.status == 1 && r.err == completed) {
            return Completed;
        }
        ADD_FAILURE() << "limit " << bytes << ": status " << r.status << ", signal " << r.signal
                      << ", standard error " << r.err.substr(0, 200);
        return Unexpected;
    };

    constexpr rlim_t step = rlim_t{256} * 1024;
    constexpr rlim_t most = step * 1024;
    rlim_t enough = step;
    while (enough < most && runWithin(enough) != Completed) {
        enough += step;
    }
    ASSERT_LT(enough, most) << "never ran to completion";
    int reported = 0;
    for (rlim_t bytes = enough - 4 * step; bytes < enough; bytes += 4096) {
        reported += runWithin(bytes) == OutOfMemory ? 1 : 0;
    }
    EXPECT_GT(reported, 0) << "no limit made the allocation fail";
}

} // namespace
