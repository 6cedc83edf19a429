// poweron, run only inside a private mount namespace whose /dev is a fresh
// tmpfs: there /dev/ttyS0 is the test's own node, never the machine's console.
#include "cases.hpp"
#include "harness.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string poweron = POWERON_PATH;
const std::string writeFailed = "poweron: writing the command failed\n";
const std::string notSetUp = "poweron: the line could not be set up\n";
const std::string notTaken = "poweron: the command was not sent: the line did not take it\n";
const std::string powerOn = "\r*pow=on#\r";

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Staging files outside /dev: a node from the parent's namespace can be
// bound onto one before /dev is covered, and from it onto the new /dev.
class Staging {
public:
    Staging()
    {
        char dir[] = "/tmp/poweron-test-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error(failed("mkdtemp"));
        }
        dir_ = dir;
        for (const char* name : {"ttyS0", "null"}) {
            const int fd = open(file(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd == -1) {
                throw std::runtime_error(failed("staging file"));
            }
            close(fd);
        }
    }
    ~Staging()
    {
        for (const char* name : {"ttyS0", "null"}) {
            unlink(file(name).c_str());
        }
        rmdir(dir_.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Binds the staged node onto /dev/NAME, a new file on the new /dev.
std::optional<Refusal> place(const Staging& staging, const std::string& name)
{
    const std::string at = "/dev/" + name;
    const int fd = open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd == -1) {
        return Refusal{false, failed(("mount point " + at).c_str())};
    }
    close(fd);
    if (mount(staging.file(name).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Refusal{false, failed(("binding the staging file onto " + at).c_str())};
    }
    return std::nullopt;
}

// Runs in the child. node is the test's own node, or "" for no /dev/ttyS0;
// the new /dev has the machine's null too, unless withoutNull.
std::optional<Refusal> privateTtyS0(
    const std::string& node, const Staging& staging, bool withoutNull = false)
{
    if (unshare(CLONE_NEWNS) != 0) {
        return Refusal{true,
            "no private mount namespace (" + failed("unshare") +
                "), so poweron is not run: it would open the real /dev/ttyS0"};
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Refusal{true, "mounts cannot be made private (" + failed("mount") + ")"};
    }
    struct stat own {};
    if (!node.empty() &&
        (stat(node.c_str(), &own) != 0 ||
            mount(node.c_str(), staging.file("ttyS0").c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        return Refusal{false, failed("binding the node onto the staging file")};
    }
    if (!withoutNull &&
        mount("/dev/null", staging.file("null").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Refusal{false, failed("binding /dev/null onto the staging file")};
    }
    // By device number, not filesystem type: the machine's /dev may be a tmpfs too.
    struct stat machineDev {};
    if (stat("/dev", &machineDev) != 0) {
        return Refusal{false, failed("stat /dev")};
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
        return Refusal{true, "cannot cover /dev (" + failed("mount tmpfs") + ")"};
    }
    struct stat coveredDev {};
    if (stat("/dev", &coveredDev) != 0 || coveredDev.st_dev == machineDev.st_dev) {
        return Refusal{false, "/dev is not the new tmpfs"};
    }
    if (!node.empty()) {
        if (std::optional<Refusal> refusal = place(staging, "ttyS0")) {
            return refusal;
        }
    }
    if (!withoutNull) {
        if (std::optional<Refusal> refusal = place(staging, "null")) {
            return refusal;
        }
    }
    struct stat ttyS0 {};
    const bool present = stat("/dev/ttyS0", &ttyS0) == 0;
    if (node.empty() ? present || errno != ENOENT
                     : !present || !S_ISCHR(ttyS0.st_mode) || ttyS0.st_rdev != own.st_rdev) {
        return Refusal{false, "/dev/ttyS0 is not the test's own node: poweron is not run"};
    }
    return std::nullopt;
}

// What /dev/ttyS0 is. PtyWithoutNull: the pty, on a /dev without null.
enum class Node { Pty, PtyWithoutNull, UnreadablePty, Null, Full, None };

using Case = cases::Case<Node>;

class PoweronRun : public testing::TestWithParam<Case> {};

TEST_P(PoweronRun, LineStandardErrorAndStatus)
{
    const Case& c = GetParam();
    if (c.node == Node::PtyWithoutNull && wrapped()) {
        GTEST_SKIP() << "the wrapper itself takes the descriptor that the caller closed";
    }
    Pty pty;
    Staging staging;
    std::string node;
    bool unreadable = false;
    switch (c.node) {
    case Node::Pty:
    case Node::PtyWithoutNull: node = pty.path(); break;
    case Node::UnreadablePty:
        node = pty.path();
        unreadable = true;
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        break;
    case Node::Null: node = "/dev/null"; break;
    case Node::Full: node = "/dev/full"; break;
    case Node::None: break;
    }

    std::vector<std::string> argv{poweron};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = runUnder(pty, argv, c.on, [&]() -> std::optional<Refusal> {
        if (std::optional<Refusal> refusal =
                privateTtyS0(node, staging, c.node == Node::PtyWithoutNull)) {
            return refusal;
        }
        return unreadable ? withoutFileAccessOverride() : std::nullopt;
    });
    if (!r.started && r.refusal.skip) {
        GTEST_SKIP() << r.refusal.why;
    }
    ASSERT_TRUE(r.started) << r.refusal.why;
    cases::expectRun(r, c, c.err, pty);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoweronRun,
    testing::Values(Case{.name = "SendsThePowerOnCommand", .line = powerOn},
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
        Case{.name = "StandardDescriptorsClosed",
            .on = {.caller = Caller::StandardDescriptorsClosed},
            .line = powerOn},
        Case{.name = "NoNullForAClosedDescriptorSendsNothing",
            .node = Node::PtyWithoutNull,
            .on = {.caller = Caller::StandardInputClosed},
            .err = "open_port: Unable to open /dev/null for a closed standard descriptor: No such "
                   "file or directory\n" +
                writeFailed,
            .status = 1},
        Case{.name = "TimerDeniedSendsNothing",
            .on = {.caller = Caller::TimerDenied},
            .err = "poweron: the command was not sent: the timer that bounds the wait could not be "
                   "started\n",
            .status = 1}),
    cases::nameOf<Node>);

} // namespace
