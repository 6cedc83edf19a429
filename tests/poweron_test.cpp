// poweron, run only inside a private mount namespace whose /dev is a fresh
// tmpfs: there /dev/ttyS0 is the test's own node, never the machine's console.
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

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A staging file outside /dev: a node from the parent's namespace can be bound
// onto it before /dev is covered, and from it onto the new /dev/ttyS0.
class Staging {
public:
    Staging()
    {
        char dir[] = "/tmp/poweron-test-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error(failed("mkdtemp"));
        }
        dir_ = dir;
        file_ = dir_ + "/node";
        const int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd == -1) {
            throw std::runtime_error(failed("staging file"));
        }
        close(fd);
    }
    ~Staging()
    {
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    [[nodiscard]] const std::string& file() const { return file_; }

private:
    std::string dir_;
    std::string file_;
};

// Runs in the child. node is the test's own node, or "" for no /dev/ttyS0.
std::optional<Refusal> privateTtyS0(const std::string& node, const std::string& staging)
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
            mount(node.c_str(), staging.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        return Refusal{false, failed("binding the node onto the staging file")};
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
        const int fd = open("/dev/ttyS0", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd == -1) {
            return Refusal{false, failed("mount point /dev/ttyS0")};
        }
        close(fd);
        if (mount(staging.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0) {
            return Refusal{false, failed("binding the staging file onto /dev/ttyS0")};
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

enum class Node { Pty, UnreadablePty, Null, Full, None };

struct Case {
    const char* name;
    Node node;
    std::vector<std::string> args;
    std::string line;
    std::string err;
    int status;
    Fault fault = Fault::None;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class PoweronRun : public testing::TestWithParam<Case> {};

TEST_P(PoweronRun, LineStandardErrorAndStatus)
{
    const Case& c = GetParam();
    Pty pty;
    Staging staging;
    std::string node;
    bool unreadable = false;
    switch (c.node) {
    case Node::Pty: node = pty.path(); break;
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
    const Prepare fault = withFault(c.fault);
    const Result r = run(argv, &pty, [&]() -> std::optional<Refusal> {
        if (std::optional<Refusal> refusal = privateTtyS0(node, staging.file())) {
            return refusal;
        }
        if (unreadable) {
            return withoutFileAccessOverride();
        }
        return fault ? fault() : std::nullopt;
    });
    if (!r.started && r.refusal.skip) {
        GTEST_SKIP() << r.refusal.why;
    }
    ASSERT_TRUE(r.started) << r.refusal.why;

    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.line, c.line);
    const bool setsUp = c.node == Node::Pty && setsUpLine(c.fault);
    EXPECT_EQ(differences(setsUp ? setUp(pty.before()) : pty.before(), pty.now()), "");
    if (c.fault == Fault::DrainNeverReturns) {
        EXPECT_EQ(notAboutASecond(r.seconds), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PoweronRun,
    testing::Values(Case{"SendsThePowerOnCommand", Node::Pty, {}, "\r*pow=on#\r", "", 0},
        Case{"ArgumentsChangeNothing", Node::Pty, {"ttyUSB0", "X"}, "\r*pow=on#\r", "", 0},
        Case{"HelpIsNotReadEither", Node::Pty, {"--help"}, "\r*pow=on#\r", "", 0},
        Case{"NotATerminal", Node::Null, {}, "", "", 0},
        Case{"WriteFails", Node::Full, {}, "", writeFailed, 1},
        Case{"NoTtyS0", Node::None, {}, "",
            "open_port: Unable to open /dev/ttyS0: No such file or directory\n" + writeFailed, 1},
        Case{"UnreadableTtyS0", Node::UnreadablePty, {}, "",
            "open_port: Unable to open /dev/ttyS0: Permission denied\n" + writeFailed, 1},
        Case{
            "WriteTakingNothingFails", Node::Pty, {}, "", writeFailed, 1, Fault::WriteTakesNothing},
        Case{"UnreadableSettingsAreNotApplied", Node::Pty, {}, "\r*pow=on#\r", "", 0,
            Fault::SettingsUnreadable},
        Case{"RefusedSettingsSendNothing", Node::Pty, {}, "", notSetUp, 1, Fault::SettingsRefused},
        Case{"IgnoredSettingsSendNothing", Node::Pty, {}, "", notSetUp, 1, Fault::SettingsIgnored},
        Case{"DrainThatNeverEndsIsGivenUpAfterASecond", Node::Pty, {}, "\r*pow=on#\r",
            "poweron: the command was not sent: the line did not take it\n", 1,
            Fault::DrainNeverReturns}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
