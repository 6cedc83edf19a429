// poweron, run only inside a private mount namespace whose /dev is a fresh
// tmpfs: there /dev/ttyS0 is the test's own node, never the machine's console.
#include "cases.hpp"
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string poweron = programPath("PORTCMD_TEST_POWERON", POWERON_PATH);
const std::string portcmd = programPath("PORTCMD_TEST_PORTCMD", PORTCMD_PATH);
// Cases in which the port cannot be opened expect this too, after open_port's own message: a run
// that never got a descriptor still ends by reporting the failed write.
const std::string writeFailed = "poweron: writing the command failed\n";
const std::string notSetUp = "poweron: the line could not be set up\n";
const std::string notTaken = "poweron: the command was not sent: the line did not take it\n";

// What /dev/ttyS0 is. PtyWithoutNull: the pty, on a /dev without null.
enum class Node { Pty, PtyWithoutNull, UnreadablePty, Null, Full, None };

using Case = cases::Case<Node>;

class PoweronRun : public testing::TestWithParam<Case> {};

// Plays one Case: the switch chooses what stands at /dev/ttyS0, the callback given to runUnder
// puts that /dev in place for the run, and expectRun compares the outcome with the case. A new
// Node value needs a branch in the switch, or its cases run with no ttyS0 at all.
TEST_P(PoweronRun, LineStandardErrorAndStatus)
{
    const Case& c = GetParam();
    // This node only makes sense with a standard descriptor closed, as that is what makes poweron
    // want /dev/null. Once the wrapper has filled the free descriptor, the expected complaint
    // about /dev/null is no longer due.
    if (c.node == Node::PtyWithoutNull && wrapped()) {
        GTEST_SKIP() << "the wrapper itself takes the descriptor that the caller closed";
    }
    // Made for every node, even when ttyS0 is something else or absent, because runUnder and
    // expectRun both take a pty.
    Pty pty;
    PrivateDev dev;
    bool unreadable = false;
    switch (c.node) {
    case Node::Pty: dev.bind("ttyS0", pty.path()); break;
    case Node::PtyWithoutNull:
        dev.bind("ttyS0", pty.path());
        dev.withoutNull();
        break;
    case Node::UnreadablePty:
        dev.bind("ttyS0", pty.path());
        unreadable = true;
        // The mode is changed on the pty's own path, and ttyS0 is the same node, so poweron meets
        // it there. Mode 0 alone does not stop a process that has CAP_DAC_OVERRIDE, as root's
        // usually do; the callback below deals with that.
        ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
        break;
    // Takes every write but is not a terminal, so terminal calls such as tcgetattr fail on it with
    // ENOTTY.
    case Node::Null: dev.bind("ttyS0", "/dev/null"); break;
    // Opens normally, then fails every write with ENOSPC, which separates a failed write from a
    // failed open.
    case Node::Full: dev.bind("ttyS0", "/dev/full"); break;
    // With nothing bound, the fresh tmpfs has no ttyS0 and the open fails with "No such file or
    // directory".
    case Node::None: break;
    }

    std::vector<std::string> argv{poweron};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // An empty optional lets the run go on; a Refusal keeps poweron from starting and comes back
    // in r.refusal. The lambda captures by reference, so dev and unreadable have to outlive this
    // call.
    const Result r = runUnder(pty, argv, c.on, [&]() -> std::optional<Refusal> {
        // The private /dev is entered first, with the process's rights still whole; the file
        // access override is given up only afterwards, and only for the unreadable node.
        if (std::optional<Refusal> refusal = dev.enter()) {
            return refusal;
        }
        return unreadable ? withoutFileAccessOverride() : std::nullopt;
    });
    // Only a refusal marked skip excuses a run that did not start. Any other one falls through to
    // the assertion below and fails the test with its reason.
    if (!r.started && r.refusal.skip) {
        GTEST_SKIP() << r.refusal.why;
    }
    ASSERT_TRUE(r.started) << r.refusal.why;
    cases::expectRun(r, c, c.err, pty);
}

// Designators must keep the order in which Case declares its fields, and a field left out keeps
// its default. NoTtyS0, for example, binds nothing, so it expects open_port's message followed by
// writeFailed, and status 1. The XOFF cases whose standard error is closed, unread or without a
// reader name no message, so there the status is what tells the failure.
INSTANTIATE_TEST_SUITE_P(Cases, PoweronRun,
    testing::Values(Case{.name = "SendsThePowerOnCommand", .line = powerOn, .quick = true},
        Case{.name = "ArgumentsChangeNothing", .args = {"ttyUSB0", "X"}, .line = powerOn},
        Case{.name = "HelpIsNotReadEither", .args = {"--help"}, .line = powerOn},
        Case{.name = "NotATerminal", .node = Node::Null},
        Case{.name = "WriteFails", .node = Node::Full, .err = writeFailed, .status = 1},
        Case{.name = "NoTtyS0",
            .node = Node::None,
            .err = "open_port: Unable to open /dev/ttyS0: No such file or directory\n" +
                writeFailed,
            .status = 1},
        Case{.name = "UnreadableTtyS0",
            .node = Node::UnreadablePty,
            .err = "open_port: Unable to open /dev/ttyS0: Permission denied\n" + writeFailed,
            .status = 1},
        Case{.name = "OpenedAloneByAnotherProgramIsBusy",
            .on = {.far = Far::Alone},
            .err = "open_port: Unable to open /dev/ttyS0: Device or resource busy\n" + writeFailed,
            .status = 1},
        Case{.name = "WriteTakingNothingFails",
            .on = {.fault = Fault::WriteTakesNothing},
            .err = writeFailed,
            .status = 1},
        Case{.name = "UnreadableSettingsAreNotApplied",
            .on = {.fault = Fault::SettingsUnreadable},
            .line = powerOn},
        Case{.name = "RefusedSettingsSendNothing",
            .on = {.fault = Fault::SettingsRefused},
            .err = notSetUp,
            .status = 1},
        Case{.name = "IgnoredSettingsSendNothing",
            .on = {.fault = Fault::SettingsIgnored},
            .err = notSetUp,
            .status = 1},
        Case{.name = "IgnoredSpeedSendsNothing",
            .on = {.settings = Settings::SlowWithClocalAndCread, .fault = Fault::SettingsIgnored},
            .err = notSetUp,
            .status = 1},
        Case{.name = "IgnoredClocalSendsNothing",
            .on = {.settings = Settings::FastWithoutClocal, .fault = Fault::SettingsIgnored},
            .err = notSetUp,
            .status = 1},
        Case{.name = "QueueUnaskableWithEinvalIsNoQueue",
            .on = {.fault = Fault::NoQueue},
            .line = powerOn},
        Case{.name = "PortGoneIsReported",
            .on = {.fault = Fault::QueueGone},
            .line = powerOn,
            .err = "poweron: the command was not sent: the port went away\n",
            .status = 1},
        Case{.name = "DrainThatNeverEndsIsGivenUpAfterASecond",
            .on = {.fault = Fault::DrainNeverReturns},
            .line = powerOn,
            .err = notTaken,
            .status = 1,
            .aboutASecond = true},
        Case{.name = "XoffLineIsGivenUpAfterASecond",
            .on = {.far = Far::Xoff},
            .line = powerOn,
            .err = notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "OthersBytesHeldDoNotHoldTheSetUp",
            .on = {.far = Far::Xoff, .fault = Fault::OthersBytesHeld},
            .line = powerOn,
            .err = notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "WatchedByATerminalProgram", .on = {.far = Far::Watched}, .line = powerOn},
        Case{.name = "AlarmBlockedReadingLine",
            .on = {.caller = Caller::AlarmBlocked},
            .line = powerOn},
        Case{.name = "AlarmBlockedXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::AlarmBlocked},
            .line = powerOn,
            .err = notTaken,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "StandardErrorClosedXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorClosed},
            .line = powerOn,
            .status = 1,
            .cut = true,
            .aboutASecond = true},
        Case{.name = "StandardErrorUnreadXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorUnread},
            .line = powerOn,
            .status = 1,
            .cut = true},
        Case{.name = "StandardErrorReaderGoneXoffLine",
            .on = {.far = Far::Xoff, .caller = Caller::StandardErrorReaderGone},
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
            .err = "open_port: Unable to open /dev/null for a closed standard descriptor: No such "
                   "file or directory\n" +
                writeFailed,
            .status = 1,
            .opensNode = false},
        Case{.name = "TimerDeniedSendsNothing",
            .on = {.caller = Caller::TimerDenied},
            .err = "poweron: the command was not sent: the timer that bounds the wait could not be "
                   "started\n",
            .status = 1,
            .opensNode = false}),
    cases::nameOf<Node>);

// poweron takes its turn on the port too: behind a portcmd run that has the
// pty (as /dev/pts/N; poweron's /dev/ttyS0 is the same node) and is stopped,
// or behind another program's lock on it, it gives up in its bound, sends
// nothing, fails and says which.
struct InTheWay {
    const char* name;
    bool stoppedRun; // else another program's lock of the whole node
    std::string err;
};

// GoogleTest prints a parameter through this operator; without it, a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const InTheWay& c) { return out << c.name; }

class PoweronTurns : public testing::TestWithParam<InTheWay> {};

// The port is taken before poweron starts, either by a portcmd run stopped in its write or by a
// lock held in this process. It stays taken until poweron has ended; only then is the holder
// released and the line checked for bytes that poweron should not have sent.
TEST_P(PoweronTurns, GivesUpBehindWhatHoldsThePortAndSaysWhat)
{
    if (wrapped()) {
        GTEST_SKIP() << lockWaitWrapped;
    }
    const InTheWay& c = GetParam();
    Pty pty;
    // Far more than a pty takes unread, about 20 KiB, so the holder blocks in its write while
    // nobody reads. A single repeated byte also makes anything foreign in the line show up in the
    // comparison at the end.
    const std::string first(120000, '~');
    // Optional because constructing a Process starts the program, which the lock case must not do.
    std::optional<Process> holder;
    // Here -1 means that no lock was wanted as well as that taking it failed, so it is asserted
    // only in the lock case.
    const int other = c.stoppedRun ? -1 : heldLock(pty.path());
    if (c.stoppedRun) {
        holder.emplace(std::vector<std::string>{portcmd, pty.name(), first});
        // Has to succeed before poweron is run: a holder not yet writing might not have the turn,
        // and poweron could then send.
        ASSERT_TRUE(holder->stopInWrite());
    } else {
        ASSERT_NE(other, -1);
    }
    PrivateDev dev;
    dev.bind("ttyS0", pty.path());
    const Result r = run({poweron}, nullptr, [&dev] { return dev.enter(); });
    // Closed before the skip and the assertions below, since each of them can return from the test
    // and would leave the descriptor open.
    if (other != -1) {
        close(other);
    }
    if (!r.started && r.refusal.skip) {
        GTEST_SKIP() << r.refusal.why;
    }
    ASSERT_TRUE(r.started) << r.refusal.why;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(notAboutABusyPort(r), "");
    if (holder) {
        // A stopped process cannot end, so the holder must be continued before finish() waits for
        // it. It gets the pty because the blocked write needs a reader to go on.
        ASSERT_EQ(kill(holder->pid(), SIGCONT), 0);
        const Result a = holder->finish(&pty);
        EXPECT_EQ(a.status, 0) << a.err;
        // EXPECT_TRUE instead of EXPECT_EQ, so that a failure reports a size and does not print
        // 120000 characters.
        EXPECT_TRUE(a.line == first) << a.line.size() << " bytes, not the holder's command alone";
    } else {
        // In the lock case nothing but poweron could have written, so a single byte here means
        // that it sent behind the lock.
        EXPECT_EQ(pty.arrived(), "");
    }
}

// The name becomes part of the test's name, so it must be unique in this list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PoweronTurns,
    testing::Values(InTheWay{"StoppedRun", true,
                        "poweron: the command was not sent: another run is using the port\n"},
        InTheWay{"AnotherProgramsLock", false,
            "poweron: the command was not sent: another program holds a lock on the port\n"}),
    [](const testing::TestParamInfo<InTheWay>& info) { return std::string(info.param.name); });

} // namespace
