/*
 * Runs a program as a child process under conditions that a test chooses, and reports what it
 * printed, what reached a pseudo-terminal, how it ended, how long it took and how often it slept.
 * runUnder sets up the line, starts a Process whose set-up steps run between fork and exec, and
 * lets finish collect output until both pipes end. A step returns a Refusal when it cannot make
 * its condition, and that travels back over a pipe. Faults in system calls come from seccomp
 * filters that the child puts on itself and that last through exec; an Answerer decides calls from
 * a thread of the test instead. PrivateDev needs its nodes bound before the fork, because the
 * child works on a copy.
 */
#include "harness.hpp"

#include "ticks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace harness {
namespace {

// The text comes from errno as it stands, so it explains a failure only where the failed call set
// errno; a poll that merely timed out leaves an older value there.
void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// The words of the variable, split at blanks.
std::vector<std::string> wordsOf(const char* variable)
{
    std::vector<std::string> words;
    // An unset variable gives no words, so it adds nothing to a command. Quotes mean nothing here:
    // a path with a blank in it becomes two words.
    if (const char* text = std::getenv(variable)) {
        std::istringstream in(text);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// What goes in front of a program: the wrapper, then the emulator.
std::vector<std::string> inFront()
{
    std::vector<std::string> words = wordsOf("PORTCMD_TEST_WRAPPER");
    const std::vector<std::string> emulator = wordsOf("PORTCMD_TEST_EMULATOR");
    words.insert(words.end(), emulator.begin(), emulator.end());
    return words;
}

// A file's pages, locked in memory; never unmapped.
void keepFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file {};
    // A file that cannot be opened is passed over in silence, and so is an empty one, since mmap
    // refuses a length of zero.
    if (fd != -1 && fstat(fd, &file) == 0 && file.st_size > 0) {
        const auto size = static_cast<std::size_t>(file.st_size);
        // A shared mapping is of the page cache itself, the same pages that the child's exec will
        // map, so a lock held by the test serves the child too.
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
            // Straight to the kernel: a sanitizer makes mlock do nothing.
            syscall(SYS_mlock, mapped, size);
        }
    }
    // The mapping does not need the descriptor any longer.
    if (fd != -1) {
        close(fd);
    }
}

// The shared libraries that the test has loaded: a dynamic program of the
// same build loads the same.
std::set<std::string> libraries()
{
    std::set<std::string> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path comes last on a line of maps, so the first slash starts it. A library mapped in
        // several segments gives the same path several times, and the set keeps one.
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) {
            found.insert(line.substr(path));
        }
    }
    return found;
}

// A program's code, and the libraries that it shares with the test, stay
// in memory for the test's life: a page that a busy machine evicted would be
// read back while a run waits, and each read is a sleep that no tick caused.
// Best effort: where memory cannot be locked, a busy machine's counts may
// grow.
void keepResident(const std::string& program)
{
    // Shared by all the processes that a test starts, from whichever thread, hence the lock.
    static std::mutex guard;
    static std::set<std::string> kept;
    const std::lock_guard<std::mutex> held(guard);
    std::set<std::string> files{program};
    // Only the first call looks at the loaded libraries; one that the test loads later is not
    // added.
    if (kept.empty()) {
        files = libraries();
        files.insert("/etc/ld.so.cache"); // where a dynamic program's loader finds them
        files.insert(program);
    }
    for (const std::string& file : files) {
        // A file already in the set is not mapped again. It is entered before the attempt, so a
        // lock that failed is not tried a second time.
        if (kept.insert(file).second) {
            keepFile(file);
        }
    }
}

// Appends what can be read now; false at end of file.
bool readSome(int fd, std::string& into, std::size_t chunk)
{
    std::string buffer(chunk, '\0');
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
        // An interrupted read reports true with nothing appended, so that a caller's loop tries
        // again; any other error counts as the end, like end of file.
        return n < 0 && errno == EINTR;
    }
    into.append(buffer, 0, static_cast<std::size_t>(n));
    return true;
}

// Longer than any run takes, valgrind's included.
constexpr auto longestRun = std::chrono::seconds(60);

// The first byte tells a skip (S) from a failure (F), and the rest is the reason. Process's
// constructor takes an empty pipe for success, so the letter also keeps a refusal without a reason
// from passing as a start.
void sendRefusal(int fd, const Refusal& refusal)
{
    const std::string message = (refusal.skip ? "S" : "F") + refusal.why;
    [[maybe_unused]] const ssize_t n = write(fd, message.data(), message.size());
}

} // namespace

// Both ends stay open for the object's life. The slave end held here keeps the line from hanging
// up between programs, and is the one through which settings are read and changed.
Pty::Pty()
{
    check(openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0, "openpty");
    std::array<char, 256> slavePath{};
    // ttyname_r returns its error number instead of setting errno; it is stored there for the
    // message that check builds.
    errno = ttyname_r(slave_, slavePath.data(), slavePath.size());
    check(errno == 0, "ttyname_r");
    path_ = slavePath.data();
    apply(distinctiveSettings());
}

Pty::~Pty()
{
    close(slave_);
    close(master_);
}

// Records in before_ what the kernel reports back, not what was asked, since a pty may alter the
// flags it is given.
void Pty::apply(const termios& settings)
{
    check(tcsetattr(slave_, TCSANOW, &settings) == 0, "tcsetattr");
    before_ = now();
}

termios Pty::now() const
{
    termios settings{};
    check(tcgetattr(slave_, &settings) == 0, "tcgetattr");
    return settings;
}

void Pty::sendXoff()
{
    // These changes go through apply, so IXON and both characters are part of before_ as well.
    termios settings = now();
    settings.c_iflag |= IXON;
    settings.c_cc[VSTOP] = '\x13';
    settings.c_cc[VSTART] = '\x11';
    apply(settings);
    // The line discipline takes its input in order, but later: once the
    // byte after XOFF has arrived, the line has stopped. That byte goes.
    check(write(master_, "\x13.", 2) == 2, "XOFF");
    // Waits 10 seconds at most. The flush drops the dot from the slave's input, where the program
    // would otherwise find it; the XOFF itself is consumed by IXON and does not arrive there.
    pollfd stopped{slave_, POLLIN, 0};
    check(poll(&stopped, 1, 10000) == 1 && tcflush(slave_, TCIFLUSH) == 0, "waiting for XOFF");
}

// Works after sendXoff, which made this byte the start character; on a line without IXON it would
// arrive as plain input.
void Pty::sendXon() const { check(write(master_, "\x11", 1) == 1, "XON"); }

std::string Pty::arrived() const
{
    std::string bytes;
    pollfd quiet{master_, POLLIN, 0};
    // Ends when 100 ms pass with nothing to read, or when a read fails. A call on a quiet line
    // therefore costs 100 ms.
    while (poll(&quiet, 1, 100) > 0 && readSome(master_, bytes, 65536)) {}
    return bytes;
}

// Starts from raw mode and then sets flags and characters that raw mode does not ask for, so that
// a program that resets a line instead of restoring it shows up in differences.
termios distinctiveSettings()
{
    termios t{};
    cfmakeraw(&t);
    t.c_iflag |= IGNBRK | IGNPAR | IMAXBEL;
    t.c_oflag |= ONLCR | OCRNL | ONOCR; // inert while OPOST is off
    t.c_lflag |= ECHOE | ECHOK | ECHOCTL | NOFLSH;
    // CREAD too: a pty forces it on, and the C library reports a record
    // that the kernel changed so as a failure.
    t.c_cflag |= CSTOPB | HUPCL | CRTSCTS | PARODD | CREAD;
    // No CLOCAL and 9600 baud are the opposite of what setUp gives, so a line that was set up can
    // be told from one left alone.
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    t.c_cc[VINTR] = 0x10;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

// The variants separate the two things that setUp changes: SlowWithClocalAndCread already has the
// flags and lacks only the speed, while FastWithoutClocal has the speed and lacks CLOCAL.
termios settingsFor(Settings settings)
{
    termios t = distinctiveSettings();
    switch (settings) {
    case Settings::Distinctive: break;
    // Replaces all the output flags, so OCRNL and ONOCR go too. With OPOST on, ONLCR takes effect
    // and a newline reaches the master as carriage return and newline.
    case Settings::Cooked: t.c_oflag = OPOST | ONLCR; break;
    case Settings::SlowWithClocalAndCread: t.c_cflag |= CLOCAL; break;
    case Settings::FastWithoutClocal:
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        break;
    }
    return t;
}

// Everything but the speed, CLOCAL and CREAD is carried over from `before`, so a comparison with
// the result also shows any other setting that was touched.
termios setUp(const termios& before)
{
    termios t = before;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    return t;
}

// An empty result means that the two are equal. Numbers are in octal with a leading 0: input flags
// of 1 wanted and 5 found give "c_iflag: want 01 got 05; ".
std::string differences(const termios& want, const termios& got)
{
    std::ostringstream out;
    auto field = [&out](const char* name, auto w, auto g) {
        if (w != g) {
            out << name << ": want " << std::oct << "0" << w << " got 0" << g << std::dec << "; ";
        }
    };
    field("c_iflag", want.c_iflag, got.c_iflag);
    field("c_oflag", want.c_oflag, got.c_oflag);
    field("c_cflag", want.c_cflag, got.c_cflag);
    field("c_lflag", want.c_lflag, got.c_lflag);
    field("input speed", cfgetispeed(&want), cfgetispeed(&got));
    field("output speed", cfgetospeed(&want), cfgetospeed(&got));
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (want.c_cc[i] != got.c_cc[i]) {
            out << "c_cc[" << i << "] differs; ";
        }
    }
    return out.str();
}

// Dropping from the bounding set leaves the capabilities held now and limits what root regains at
// exec, so later set-up steps still have them and the program does not. Both must go, because
// CAP_DAC_READ_SEARCH alone is enough to read a file against its mode. Other users gain neither at
// exec, so nothing is done for them.
std::optional<Refusal> withoutFileAccessOverride()
{
    if (geteuid() == 0 &&
        (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 ||
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0)) {
        return Refusal{true, "cannot drop CAP_DAC_OVERRIDE to make a node unreadable"};
    }
    return std::nullopt;
}

// CAP_SYS_ADMIN lets an open pass TIOCEXCL, so a program run as root needs this step to meet the
// refusal that Far::Alone arranges. Like the step above, it takes effect at exec.
std::optional<Refusal> withoutAdministration()
{
    if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) != 0) {
        return Refusal{true, "cannot drop CAP_SYS_ADMIN"};
    }
    return std::nullopt;
}

namespace {

// Which calls a filter catches: `calls`, on the descriptors that the program
// opens itself (up to `highest`) unless anyArguments, with one of `requests`
// as the second argument when any are given.
struct Catch {
    // Needs at least one entry: with none, the filter would have no test of the call's number, and
    // each call would go on to the checks of its arguments.
    std::vector<long> calls;
    // When empty, the second argument is not looked at.
    std::vector<unsigned long> requests;
    bool anyArguments = false;
    std::uint32_t highest = 999;     // below those that valgrind keeps for itself
    bool onlyAKillOnceTaken = false; // a notified call, once the listener has it
};

// A seccomp filter that gives `action` to the calls caught and lets
// everything else run. Returns the filter's listener for a user
// notification, or -1; a refusal when it cannot be installed.
std::variant<int, Refusal> installFilter(const Catch& caught, std::uint32_t action)
{
    // Next is the instruction that follows, Checks the start of the tests on arguments, Act the
    // return of `action`, and Allow the return that lets the call run. Jumps are written under
    // these names because the targets' positions are not known yet; the loop at the end turns them
    // into distances.
    enum Target { Next, Allow, Act, Checks };
    struct Jump {
        std::size_t at;
        Target onTrue;
        Target onFalse;
    };
    std::vector<sock_filter> program;
    std::vector<Jump> jumps;
    auto load = [&program](std::size_t offset) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
    };
    auto jump = [&](std::uint16_t test, std::uint64_t value, Target onTrue, Target onFalse) {
        // Taken before the instruction is appended, so the size is the jump's own index.
        jumps.push_back({program.size(), onTrue, onFalse});
        program.push_back(
            BPF_JUMP(BPF_JMP | test | BPF_K, static_cast<std::uint32_t>(value), 0, 0));
    };
    // A filter loads 32 bits at a time, while arguments are 64 bits wide and little-endian on
    // x86-64. The load therefore sees the low four bytes, in which descriptors and ioctl requests
    // fit.
    constexpr auto argument = [](std::size_t n) {
        return offsetof(seccomp_data, args) + n * sizeof(std::uint64_t); // its low half
    };
    // Call numbers belong to an architecture, so this test comes first; a call made under any
    // other than x86-64 runs unhindered.
    load(offsetof(seccomp_data, arch));
    jump(BPF_JEQ, AUDIT_ARCH_X86_64, Next, Allow);
    load(offsetof(seccomp_data, nr));
    for (std::size_t i = 0; i < caught.calls.size(); ++i) {
        const bool last = i + 1 == caught.calls.size();
        // The numbers form a chain: a match goes to the checks, a miss to the next number, and a
        // miss on the last lets the call run.
        jump(BPF_JEQ, static_cast<std::uint64_t>(caught.calls[i]), Checks, last ? Allow : Next);
    }
    const std::size_t checks = program.size();
    if (!caught.anyArguments) {
        // The program's own descriptors: above standard error.
        load(argument(0));
        // With `highest` at 999, descriptor 2 runs freely, 3 to 999 go on, and 1000 runs freely.
        // The comparisons are unsigned, so -1 counts as a huge number and runs freely too.
        jump(BPF_JGE, 3, Next, Allow);
        jump(BPF_JGT, caught.highest, Allow, Next);
    }
    if (!caught.requests.empty()) {
        load(argument(1));
        for (std::size_t i = 0; i < caught.requests.size(); ++i) {
            const bool last = i + 1 == caught.requests.size();
            jump(BPF_JEQ, caught.requests[i], Act, last ? Allow : Next);
        }
    }
    // Without requests the checks fall through to here. With anyArguments as well there are no
    // checks, and Checks and Act are the same instruction.
    const std::size_t act = program.size();
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    const std::size_t allow = program.size();
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const Jump& j : jumps) {
        auto distance = [&](Target target) {
            const std::size_t to = target == Next ? j.at + 1
                : target == Allow                 ? allow
                : target == Checks                ? checks
                                                  : act;
            // A distance counts the instructions skipped after the jump. For one call with one
            // request on the program's own descriptors, the architecture test is at 1 and Allow at
            // 10, so its miss skips 10 - 1 - 1 = 8; the call's test at 3 reaches Checks at 4 with
            // 0. The field has eight bits: a target can be 255 instructions further on at most,
            // and not behind.
            return static_cast<std::uint8_t>(to - j.at - 1);
        };
        program[j.at].jt = distance(j.onTrue);
        program[j.at].jf = distance(j.onFalse);
    }

    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const bool notify = action == SECCOMP_RET_USER_NOTIF;
    // No-new-privileges has to be set first, as the kernel otherwise takes a filter only from a
    // holder of CAP_SYS_ADMIN. If setting it fails, the filter is not tried, and errno is still
    // prctl's for the message below.
    const long listener = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        ? -1
        : syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
              (notify ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0U) |
                  (caught.onlyAKillOnceTaken ? SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV : 0U),
              &filter);
    if (listener < 0) {
        return Refusal{true, std::string("no seccomp filter: ") + std::strerror(errno)};
    }
    // For a plain filter the call's result is just 0, which must not be mistaken for a descriptor;
    // -1 stands for no listener.
    return notify ? static_cast<int>(listener) : -1;
}

std::optional<Refusal> failing(const Catch& caught, int error)
{
    // An error of 0 is allowed and useful: the call is skipped and returns 0, so it looks like a
    // success that did nothing.
    const auto installed = installFilter(
        caught, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
    if (const Refusal* refusal = std::get_if<Refusal>(&installed)) {
        return *refusal;
    }
    return std::nullopt;
}

} // namespace

// Applies to the program's own descriptors only, from 3 to 999. Without a request, the call is
// caught whatever its second argument is.
std::optional<Refusal> faked(long call, std::optional<unsigned long> request, int error)
{
    return failing({{call}, request ? std::vector{*request} : std::vector<unsigned long>{}}, error);
}

// Catches the call whatever its arguments, as is needed for calls whose first argument is not a
// descriptor, such as setitimer.
std::optional<Refusal> denied(long call, int error) { return failing({{call}, {}, true}, error); }

// The filter passes the call to a listener where no answer is given, so the caller sleeps inside
// the call until a signal interrupts it.
std::optional<Refusal> heldForEver(long call, const std::vector<unsigned long>& requests)
{
    const auto installed = installFilter({{call}, requests}, SECCOMP_RET_USER_NOTIF);
    if (const Refusal* refusal = std::get_if<Refusal>(&installed)) {
        return *refusal;
    }
    // Without a listener the call would fail at once with ENOSYS: the
    // program keeps it open across exec, and never reads it.
    if (fcntl(std::get<int>(installed), F_SETFD, 0) != 0) {
        return Refusal{false, std::string("listener: ") + std::strerror(errno)};
    }
    return std::nullopt;
}

namespace {

// A message of one byte, with room for one descriptor beside it.
struct OneDescriptor {
    OneDescriptor()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
    }
    // The message points at buffers inside this object, so a copy would still point at the
    // original's.
    OneDescriptor(const OneDescriptor&) = delete;
    OneDescriptor& operator=(const OneDescriptor&) = delete;

    std::array<char, CMSG_SPACE(sizeof(int))> control{};
    // On a stream socket, a descriptor travels only beside at least one byte of ordinary data; its
    // value does not matter.
    char byte = 0;
    iovec data{&byte, 1};
    msghdr message{};
};

// The kernel gives the receiver a descriptor of its own for the same open file, possibly under
// another number. The sender may close its copy once this has returned.
bool sendDescriptor(int socket, int fd)
{
    OneDescriptor one;
    cmsghdr* header = CMSG_FIRSTHDR(&one.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return sendmsg(socket, &one.message, 0) == 1;
}

int receiveDescriptor(int socket)
{
    OneDescriptor one;
    // The received descriptor is close-on-exec from the start, so a program that another thread
    // starts at this moment does not inherit it.
    if (recvmsg(socket, &one.message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&one.message);
    int fd = -1;
    // A message without a descriptor gives -1, the same as a failed receive.
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    }
    return fd;
}

// Waits for one of fds to be ready: its index, or -1 once `stop` is.
int readyOf(const std::vector<int>& fds, int stop)
{
    std::vector<pollfd> polled(fds.size() + 1);
    // `stop` takes slot 0, so entry i of the polled list is fds[i - 1].
    polled[0] = {stop, POLLIN, 0};
    std::transform(fds.begin(), fds.end(), polled.begin() + 1, [](int fd) {
        return pollfd{fd, POLLIN, 0};
    });
    while (poll(polled.data(), polled.size(), -1) < 0) {
        check(errno == EINTR, "poll");
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
        // `stop` wins even when a descriptor is ready at the same time, so a busy program cannot
        // delay the end.
        if (polled[i].revents != 0 && polled[0].revents == 0) {
            // A descriptor that is ready without data to read has hung up or failed, and that ends
            // the wait as `stop` does.
            return (polled[i].revents & POLLIN) != 0 ? static_cast<int>(i - 1) : -1;
        }
    }
    return -1;
}

} // namespace

Answerer::Answerer(std::vector<long> calls, Rule rule, Ends ends)
    : calls_(std::move(calls))
    , rule_(std::move(rule))
    , ends_(ends)
{
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_.data()) == 0, "socketpair");
    stop_ = eventfd(0, EFD_CLOEXEC);
    check(stop_ != -1, "eventfd");
    // Started last: serve uses the socket and the event at once.
    thread_ = std::thread([this] { serve(); });
}

Answerer::~Answerer()
{
    const std::uint64_t one = 1;
    // The thread has to be woken and joined before anything is closed; otherwise it could poll a
    // descriptor number that had already been given to something else.
    [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
    thread_.join();
    for (const int fd : {socket_[0], socket_[1], stop_}) {
        close(fd);
    }
}

// The returned step runs in the forked child, on the child's copy of this object. The thread is
// not copied by fork, but the socket leads back to it in the test. This object must live until the
// program has ended, or its calls find nobody to answer.
Prepare Answerer::prepare() const
{
    return [this]() -> std::optional<Refusal> {
        // The filter is in force as soon as this returns, for the child's remaining set-up too.
        // `calls_` must not contain sendmsg: the message that hands over the listener would itself
        // wait for an answer from it.
        const auto installed = installFilter(
            {calls_, {}, true, 999, ends_ == Ends::WithTheAnswer}, SECCOMP_RET_USER_NOTIF);
        if (const Refusal* refusal = std::get_if<Refusal>(&installed)) {
            return *refusal;
        }
        const int listener = std::get<int>(installed);
        if (!sendDescriptor(socket_[1], listener)) {
            return Refusal{
                false, std::string("handing the listener over: ") + std::strerror(errno)};
        }
        close(listener);
        return std::nullopt;
    };
}

// Runs on the test's thread. It first waits for the child to hand over the listener, then answers
// one call at a time until it is stopped or the program is gone.
void Answerer::serve() const
{
    if (readyOf({socket_[0]}, stop_) != 0) {
        return;
    }
    const int listener = receiveDescriptor(socket_[0]);
    if (listener == -1) {
        return;
    }
    // The program's own end of the listener is gone once it exits: POLLHUP.
    while (readyOf({listener}, stop_) == 0) {
        // Zeroed anew for each call, because the kernel refuses a notice structure that is not all
        // zeros.
        seccomp_notif notice{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) {
            continue; // the call was interrupted before it could be read
        }
        Call call{notice.data.nr, {}, static_cast<pid_t>(notice.pid)};
        std::copy(std::begin(notice.data.args), std::end(notice.data.args), call.args.begin());
        const Answer answer = rule_(call);
        // Without a response the call stays blocked while this thread holds the listener; calls
        // from other threads of the program are still answered.
        if (answer.kind == Answer::Kind::Hold) {
            continue;
        }
        // Sent while the call is still pending. With Ends::WithTheAnswer, a signal that does not
        // kill leaves the wait alone and the answer still arrives; otherwise the signal may
        // interrupt the call first, and the response finds it gone.
        if (answer.signalFirst != 0) {
            kill(call.pid, answer.signalFirst);
        }
        // Written before the response, because the program runs on as soon as it is answered and
        // may read its buffer at once.
        if (!answer.bytes.empty()) {
            iovec local{const_cast<char*>(answer.bytes.data()), answer.bytes.size()};
            // An address in the child's memory, not in this process's.
            iovec remote{reinterpret_cast<void*>(answer.to), // NOLINT(performance-no-int-to-ptr)
                answer.bytes.size()};
            process_vm_writev(call.pid, &local, 1, &remote, 1, 0);
        }
        seccomp_notif_resp response{};
        response.id = notice.id;
        if (answer.kind == Answer::Kind::Run) {
            // The kernel accepts this flag only with a value and an error of zero, which the
            // initialisation has left.
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response.val = answer.value;
            // The kernel expects a negative error number. With an error of 0, `value` is what the
            // call returns.
            response.error = -answer.error;
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response); // ENOENT: interrupted meanwhile
    }
    // Calls still held are let go here: they fail with ENOSYS.
    close(listener);
}

Prepare withFault(Fault fault)
{
    switch (fault) {
    case Fault::None: return {};
    // A sanitizer probes its own memory through writes to a pipe of its own:
    // there, on the node alone, the program's first descriptor.
    case Fault::WriteTakesNothing:
        // An error of 0 makes write return 0, which is no failure, yet no byte was taken.
        return [] { return failing({{SYS_write}, {}, false, sanitized() ? 3U : 999U}, 0); };
    case Fault::SettingsUnreadable: return [] { return faked(SYS_ioctl, TCGETS, EIO); };
    // TCSETS is what a change with TCSANOW becomes; a change that waits for the output first uses
    // another request and still goes through.
    case Fault::SettingsRefused: return [] { return faked(SYS_ioctl, TCSETS, EIO); };
    // The change reports success and nothing is changed, so only reading the settings back can
    // show it.
    case Fault::SettingsIgnored: return [] { return faked(SYS_ioctl, TCSETS, 0); };
    // On Linux, tcdrain is this request.
    case Fault::DrainNeverReturns: return [] { return heldForEver(SYS_ioctl, {TCSBRK}); };
    // TIOCOUTQ asks how many bytes are still waiting to go out. This fault and the next differ
    // only in the error that it fails with.
    case Fault::NoQueue: return [] { return faked(SYS_ioctl, TIOCOUTQ, EINVAL); };
    case Fault::QueueGone: return [] { return faked(SYS_ioctl, TIOCOUTQ, EIO); };
    // TCSADRAIN and TCSAFLUSH become these two, the changes that wait until the output has gone.
    case Fault::OthersBytesHeld: return [] { return heldForEver(SYS_ioctl, {TCSETSW, TCSETSF}); };
    }
    return {};
}

bool setsUpLine(Fault fault)
{
    return fault != Fault::SettingsUnreadable && fault != Fault::SettingsRefused &&
        fault != Fault::SettingsIgnored;
}

namespace {

// For a child: standard error becomes a pipe of one page with room for
// `room` bytes, whose other end a process of its own holds until the run
// ends, never reading; or nobody, when the reader is gone.
std::optional<Refusal> unreadStandardError(std::size_t room, bool readerGone)
{
    std::array<int, 2> ends{};
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // `room` must not exceed a page, or the subtraction wraps round. With pages of 4096 bytes and
    // a room of 32, the filler is 4064 bytes long.
    const std::string filler(page - room, 'x');
    // The pipe is non-blocking while it is filled, so that a pipe smaller than expected gives an
    // error and not a hang. The last step makes it blocking again, so that the program's own
    // writes wait.
    if (pipe2(ends.data(), O_NONBLOCK) != 0 || fcntl(ends[1], F_SETPIPE_SZ, page) < 0 ||
        write(ends[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()) ||
        fcntl(ends[1], F_SETFL, 0) != 0) {
        return Refusal{false, std::string("a full pipe: ") + std::strerror(errno)};
    }
    if (!readerGone) {
        const pid_t program = getpid();
        const pid_t logger = fork();
        if (logger == -1) {
            return Refusal{false, "fork"};
        }
        if (logger == 0) {
            // The logger dies with the program; the getppid test covers a program that died before
            // the request was made. It keeps only the read end, as standard input. If it kept the
            // other descriptors, the copies of the test's pipes would stay open, and the
            // constructor and finish would wait on for their end.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != program ||
                dup2(ends[0], STDIN_FILENO) == -1 || close_range(1, ~0U, 0) != 0) {
                _exit(127);
            }
            for (;;) {
                pause();
            }
        }
    }
    // Now the logger alone holds the read end, or nobody does; in that case a write raises SIGPIPE
    // or, with that signal ignored, fails with EPIPE.
    close(ends[0]);
    if (dup2(ends[1], STDERR_FILENO) == -1) {
        return Refusal{false, "dup2"};
    }
    // This pipe was not made close-on-exec, so the program would inherit the spare descriptor.
    close(ends[1]);
    return std::nullopt;
}

} // namespace

Prepare withCaller(Caller caller)
{
    switch (caller) {
    case Caller::Plain: return {};
    case Caller::AlarmBlocked:
        return []() -> std::optional<Refusal> {
            sigset_t alarm{};
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            // A blocked signal stays blocked through exec, so the program starts with it.
            if (sigprocmask(SIG_BLOCK, &alarm, nullptr) != 0) {
                return Refusal{false, "sigprocmask"};
            }
            return std::nullopt;
        };
    case Caller::StandardInputClosed:
        return []() -> std::optional<Refusal> {
            // An open takes the lowest free number, so the program's own first open can now land
            // on a standard descriptor; hasOnStandardDescriptor looks for that.
            close(STDIN_FILENO);
            return std::nullopt;
        };
    case Caller::StandardErrorClosed:
        return []() -> std::optional<Refusal> {
            close(STDERR_FILENO);
            return std::nullopt;
        };
    case Caller::StandardDescriptorsClosed:
        return []() -> std::optional<Refusal> {
            close_range(STDIN_FILENO, STDERR_FILENO, 0);
            return std::nullopt;
        };
    case Caller::TimerDenied: return [] { return denied(SYS_setitimer, EPERM); };
    // EAGAIN is what a non-blocking getrandom gives before the kernel's random source is ready.
    case Caller::RandomUnseeded: return [] { return denied(SYS_getrandom, EAGAIN); };
    case Caller::StandardErrorUnread: return [] { return unreadStandardError(0, false); };
    case Caller::StandardErrorUnreadAfterTheEcho:
        return [] { return unreadStandardError(32, false); };
    case Caller::StandardErrorReaderGone: return [] { return unreadStandardError(0, true); };
    }
    return {};
}

bool reachesLine(Caller caller) { return caller != Caller::TimerDenied; }

namespace {

// A rule of `bound` ticks: given up no sooner, and not much later. Besides
// its ticks, a run sleeps at its start (a sanitizer's some more), in the
// calls that moved the line before it held, and at its end.
std::string notAboutItsBound(const Result& result, int bound)
{
    // An empty result means that the run fits. For a rule of 1 s, 0.85 s is too soon, 0.95 s to
    // 2.9 s passes, and 3 s is too long; under a wrapper the upper limit is 5 s whatever the rule.
    const double rule = secondsOf(bound);
    if (result.seconds < rule * 0.9) {
        return "gave up after " + std::to_string(result.seconds) + " s, before its " +
            std::to_string(rule) + " s";
    }
    const double most = wrapped() ? 5.0 : rule * 3; // valgrind is slow to start and to end
    if (result.seconds >= most) {
        return "took " + std::to_string(result.seconds) + " s";
    }
    // Under an emulator the count is the emulator's: its own thread's and
    // its start's sleeps too.
    const long mostSleeps = bound + (sanitized() ? 12 : 6);
    // For a bound of 20 ticks, 26 sleeps pass, or 32 with a sanitizer. Under a wrapper or an
    // emulator only the time is judged.
    return wrapped() || emulated() || result.sleeps <= mostSleeps
        ? ""
        : "slept " + std::to_string(result.sleeps) + " times, more than the " +
            std::to_string(bound) + " ticks of its rule";
}

} // namespace

std::string notAboutAHeldLine(const Result& result)
{
    return notAboutItsBound(result, serialline::longestStall);
}

std::string notAboutABusyPort(const Result& result)
{
    return notAboutItsBound(result, serialline::longestWaitForTurn);
}

// Counts only sleeps since the run was seen blocked, so the test must have called one of the
// waitUntilBlocked methods, with success, before finish.
std::string notGivenUpAfter(const Result& result, long sleeps)
{
    if (result.sleepsInWait < 0) {
        return "the test never saw it wait";
    }
    // A sanitizer's run sleeps more at its end, on threads of its own.
    const long most = sleeps + (sanitized() ? 6 : 0);
    const std::string slept =
        std::to_string(result.sleepsInWait) + " sleeps in its wait, not " + std::to_string(sleeps);
    if (result.sleepsInWait > most) {
        return "gave up after " + slept;
    }
    // Fewer only where ticks came while it ran, on a busy machine: a few.
    return result.sleepsInWait < sleeps - 4 ? "gave up after only " + slept : "";
}

std::string notQuick(const Result& result)
{
    if (wrapped()) {
        return ""; // valgrind alone takes longer to start
    }
    return result.seconds < 0.1 ? "" : "took " + std::to_string(result.seconds) + " s";
}

void PrintTo(const Reader& reader, std::ostream* out)
{
    *out << reader.chunk << " bytes, then " << reader.pauseMs << " ms";
}

// Returns once the program has been executed or the child has given up. It learns this from the
// set-up pipe, which exec closes. A refusal is not thrown but kept in early_, from which finish
// starts its result.
Process::Process(const std::vector<std::string>& argv, const Prepare& prepare)
{
    std::vector<std::string> words = inFront();
    words.insert(words.end(), argv.begin(), argv.end());
    // The last entry stays null, as execv requires. The pointers lead into `words`, which must not
    // change from here on.
    std::vector<char*> args(words.size() + 1, nullptr);
    std::transform(
        words.begin(), words.end(), args.begin(), [](std::string& word) { return word.data(); });
    // Done before the clock starts, so that the locking is not part of the measured time. With a
    // wrapper or an emulator, the first word is that one and not the program.
    keepResident(words.front());

    started_ = std::chrono::steady_clock::now();
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    std::array<int, 2> setup{};
    std::array<int, 2> setUpSleeps{};
    check(pipe2(out.data(), O_CLOEXEC) == 0, "pipe");
    check(pipe2(err.data(), O_CLOEXEC) == 0, "pipe");
    check(pipe2(setup.data(), O_CLOEXEC) == 0, "pipe");
    check(pipe2(setUpSleeps.data(), O_CLOEXEC) == 0, "pipe");

    // Taken before the fork: if the parent dies before the child has asked for its death signal,
    // no signal comes, and a differing getppid is the only sign.
    const pid_t parent = getpid();
    pid_ = fork();
    check(pid_ != -1, "fork");
    if (pid_ == 0) {
        // It dies with the thread that started it, stopped or not: a test
        // killed part-way leaves no run behind.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        // A session of its own: no controlling terminal to inherit.
        setsid();
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The copies that dup2 makes are not close-on-exec, so these three survive exec while the
        // originals close.
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The program starts with standard input, output and error only:
        // the test's pty, pipes and the like are all closed at exec.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            sendRefusal(setup[1], {false, std::string("close_range: ") + std::strerror(errno)});
            _exit(127);
        }
        // Runs after the marking above, so a descriptor that a step opens without close-on-exec,
        // or unmarks, stays open in the program.
        if (prepare) {
            if (const std::optional<Refusal> refusal = prepare()) {
                sendRefusal(setup[1], *refusal);
                _exit(127);
            }
        }
        // Its sleeps so far are the set-up's (a private mount namespace may
        // wait for others' mounts), not the program's.
        rusage own{};
        const long slept = getrusage(RUSAGE_SELF, &own) == 0 ? own.ru_nvcsw : 0;
        // Sent before exec, while the child can still speak for itself; the parent subtracts it
        // from later counts.
        [[maybe_unused]] const ssize_t n = write(setUpSleeps[1], &slept, sizeof slept);
        execv(args[0], args.data());
        sendRefusal(
            setup[1], {false, std::string("exec ") + args[0] + ": " + std::strerror(errno)});
        // _exit and not exit: the child is a copy of the test, and must not run its exit handlers
        // or write out its buffered output a second time.
        _exit(127);
    }
    // The parent's copies of the write ends have to go before the loop below, since a pipe ends
    // only when its last writer has closed it.
    close(out[1]);
    close(err[1]);
    close(setup[1]);
    close(setUpSleeps[1]);
    out_ = out[0];
    err_ = err[0];

    std::string refusal;
    while (readSome(setup[0], refusal, 4096)) {}
    close(setup[0]);
    // The count is missing when the set-up was refused, or when a step's filter kept the write
    // from happening; the set-up then counts as having no sleeps.
    if (read(setUpSleeps[0], &setUpSleeps_, sizeof setUpSleeps_) != sizeof setUpSleeps_) {
        setUpSleeps_ = 0;
    }
    close(setUpSleeps[0]);
    // The mount namespace that the set-up may have made ends with its last
    // holder, and its end sleeps: held here, it is not the program's end.
    namespace_ = open(("/proc/" + std::to_string(pid_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (!refusal.empty()) {
        early_.started = false;
        early_.refusal = {refusal[0] == 'S', refusal.substr(1)};
    }
}

Process::~Process()
{
    // After finish, pid_ is -1. A process already reaped must not be signalled, as its number may
    // by then belong to another.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (namespace_ != -1) {
        close(namespace_);
    }
    if (out_ != -1) {
        close(out_);
    }
    if (err_ != -1) {
        close(err_);
    }
}

char Process::state() const
{
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may contain one itself, so the last one counts.
    // In "12 (a) b) S 1" the state is two characters after it: S.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool Process::waitForState(char wanted) const
{
    // At least ten seconds: 10000 looks with a pause of 1 ms after each.
    for (int i = 0; i < 10000; ++i) {
        if (state() == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool Process::waitUntilBlockedInWrite() const { return waitUntilBlockedIn(SYS_write); }

bool Process::stopInWrite() const
{
    // kill returns before the stop has taken hold, so the state is awaited as well.
    return waitUntilBlockedInWrite() && kill(pid_, SIGSTOP) == 0 && waitForState('T');
}

long Process::sleeps() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            // This is the main thread's count alone, while the total that finish takes covers all
            // threads of the process.
            return std::stol(line.substr(field.size())) - setUpSleeps_;
        }
    }
    return -1;
}

bool Process::waitForSleeps(long count) const
{
    // At least 20 seconds: 100000 looks, 200 microseconds apart. A count below zero means that the
    // process can no longer be read, and ends the wait early.
    for (int i = 0; i < 100000; ++i) {
        const long now = sleeps();
        if (now >= count) {
            return true;
        }
        if (now < 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

bool Process::waitUntilBlockedIn(long call) const
{
    // The blank ends the number: "1 " matches write, which is 1 on x86-64, but not ioctl, which is
    // 16.
    const std::string inCall = std::to_string(call) + " ";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/syscall");
        std::string current;
        std::getline(file, current);
        const char now = state();
        // The call's number alone does not prove that the program waits; the state must be
        // sleeping too.
        if (now == 'S' && current.starts_with(inCall)) {
            // Only the first time counts, so later waits do not move the point from which finish
            // counts sleeps.
            if (waitStart_ < 0) {
                waitStart_ = sleeps();
            }
            return true;
        }
        if (now == 'Z' || now == '?') {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool Process::hasOnStandardDescriptor(dev_t device) const
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat node {};
        const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
        // Compares device numbers, so the node is recognised through whatever path the program
        // opened it.
        if (stat(link.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device) {
            return true;
        }
    }
    return false;
}

// Call it once, since it reaps the process. It keeps emptying both pipes, as a program that fills
// one would block. With a null `line` the pty is left unread, and the program's writes to it wait
// once it is full.
Result Process::finish(const Pty* line, Reader reader)
{
    Result result = early_;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        // poll passes over a negative descriptor, so a pipe that has ended keeps its place and the
        // indices below stay valid.
        std::vector<pollfd> fds{{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (line != nullptr) {
            fds.push_back({line->master(), POLLIN, 0});
        }
        if (std::chrono::steady_clock::now() - started_ > longestRun) {
            kill(pid_, SIGKILL); // a program that never ends fails its case, not the suite
        }
        // The timeout brings the loop back at least once a second, so the limit on the run is
        // checked even when nothing arrives.
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        if (fds[0].revents != 0 && outOpen) {
            outOpen = readSome(out_, result.out, 4096);
        }
        if (fds[1].revents != 0 && errOpen) {
            errOpen = readSome(err_, result.err, 4096);
        }
        if (line != nullptr && fds[2].revents != 0) {
            // With 25 bytes so far and a chunk of 10, this turn stops at 35. A `whole` reader goes
            // on until then or until 10 ms pass without a byte; any other takes what one read
            // gives. The pause that follows makes the reader slow.
            const std::size_t until = result.line.size() + reader.chunk;
            pollfd more{line->master(), POLLIN, 0};
            while (readSome(line->master(), result.line, until - result.line.size()) &&
                reader.whole && result.line.size() < until && poll(&more, 1, 10) > 0) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(reader.pauseMs));
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 and not getrusage for children, which would add up every child that the test has had
    // so far.
    check(wait4(pid_, &status, 0, &usage) == pid_, "wait4");
    if (namespace_ != -1) {
        close(namespace_);
        namespace_ = -1;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    result.sleeps = usage.ru_nvcsw - setUpSleeps_;
    // The sleep in which the program was first seen is already in waitStart_, hence the 1: first
    // seen at 5 with 14 in the end makes 10 sleeps in the wait.
    result.sleepsInWait = waitStart_ < 0 ? -1 : result.sleeps - waitStart_ + 1;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // The pty hands bytes on asynchronously: wait until the line is quiet.
    if (line != nullptr) {
        result.line += line->arrived();
    }
    return result;
}

// Does not return: the process becomes the program or ends with 127. The emulator goes in front,
// but not the wrapper.
void execOrExit(const std::vector<std::string>& argv)
{
    std::vector<std::string> words = wordsOf("PORTCMD_TEST_EMULATOR");
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args(words.size() + 1, nullptr);
    std::transform(
        words.begin(), words.end(), args.begin(), [](std::string& word) { return word.data(); });
    execv(args[0], args.data());
    _exit(127);
}

std::string longCommand(std::size_t size)
{
    std::string command(size, '\0');
    for (std::size_t i = 0; i < command.size(); ++i) {
        // Bytes run from 1 to 255 and start again: index 254 gives 255 and index 255 gives 1. Zero
        // is left out because it would end an argument. A period of 255 also makes a lost block of
        // 4096 bytes visible, since what follows is shifted by 16.
        command[i] = static_cast<char>(1 + i % 255);
    }
    return command;
}

Result run(const std::vector<std::string>& argv, const Pty* line, const Prepare& prepare)
{
    Process process(argv, prepare);
    return process.finish(line);
}

// The order of the steps matters: apply would undo the XOFF settings if it came later, and the
// watch on the node starts after the test's own opens, so that only the run's are counted.
Result runUnder(Pty& pty, const std::vector<std::string>& argv, const Conditions& conditions,
    const Prepare& forNode)
{
    pty.apply(settingsFor(conditions.settings));
    if (conditions.far == Far::Xoff) {
        pty.sendXoff();
    }
    if (conditions.far == Far::Alone) {
        // Further opens of the node now fail with EBUSY, while descriptors that are already open
        // go on working.
        check(ioctl(pty.slave(), TIOCEXCL) == 0, "TIOCEXCL on the pty");
    }
    int watcher = -1;
    if (conditions.far == Far::Watched) {
        watcher = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The lock belongs to this open file and lasts until `watcher` is closed, after the run.
        check(watcher != -1 && flock(watcher, LOCK_EX) == 0, "flock on the pty");
    }
    // Every open of the node from now on, through any path to it.
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    check(opens != -1 && inotify_add_watch(opens, pty.path().c_str(), IN_OPEN) != -1,
        "inotify on the pty");
    const Prepare caller = withCaller(conditions.caller);
    const Prepare fault = withFault(conditions.fault);
    Process process(argv, [&]() -> std::optional<Refusal> {
        // Filters take effect at once, so the fault goes last and does not catch the calls by
        // which the other steps do their work.
        for (const Prepare* step : {&forNode, &caller, &fault}) {
            if (*step) {
                if (std::optional<Refusal> refusal = (*step)()) {
                    return refusal;
                }
            }
        }
        return std::nullopt;
    });
    const bool held = conditions.far == Far::Unread || conditions.far == Far::Xoff;
    struct stat node {};
    check(fstat(pty.slave(), &node) == 0, "fstat");
    // Has to be asked while the program is alive and stuck in its write. The wait also marks the
    // point from which finish counts sleepsInWait.
    const bool onStandard =
        held && process.waitUntilBlockedInWrite() && process.hasOnStandardDescriptor(node.st_rdev);
    Result result = process.finish(held ? nullptr : &pty);
    if (conditions.far == Far::Xoff) {
        // Only after the run has ended, so that the program met a stopped line throughout; the
        // bytes held back then go out and are collected below.
        pty.sendXon();
    }
    if (conditions.far == Far::Alone) {
        check(ioctl(pty.slave(), TIOCNXCL) == 0, "TIOCNXCL on the pty");
    }
    if (held) {
        result.line += pty.arrived();
    }
    result.nodeOnStandardDescriptor = onStandard;
    std::array<char, 4096> events{};
    // The descriptor does not block: with no open recorded, the read fails and the answer is
    // false.
    result.nodeOpened = read(opens, events.data(), events.size()) > 0;
    close(opens);
    if (watcher != -1) {
        close(watcher);
    }
    return result;
}

bool wrapped() { return std::getenv("PORTCMD_TEST_WRAPPER") != nullptr; }

bool emulated() { return std::getenv("PORTCMD_TEST_EMULATOR") != nullptr; }

std::string programPath(const char* variable, const char* built)
{
    const char* path = std::getenv(variable);
    // An empty variable counts as unset.
    return path != nullptr && *path != '\0' ? path : built;
}

// Settled when the test is compiled, so it speaks of the test's own build.
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

namespace {

std::string failedCall(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new, empty file at path: a mount point for a node bound there.
bool emptyFile(const std::string& path)
{
    // A file that is already there is a failure, not something to reuse.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    return fd != -1 && close(fd) == 0;
}

// The folders of name below /dev, as in pts/3.
bool folders(const std::string& name)
{
    // The name "a/b/c" makes /dev/a and then /dev/a/b; "null" makes none. A folder that exists is
    // accepted, since two nodes may share one.
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        const std::string folder = "/dev/" + name.substr(0, at);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool isDevice(const std::string& path, dev_t device)
{
    struct stat node {};
    return stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device;
}

} // namespace

PrivateDev::PrivateDev()
{
    char dir[] = "/tmp/portcmd-dev-XXXXXX";
    check(mkdtemp(dir) != nullptr, "mkdtemp");
    dir_ = dir;
    // Entry 0, so its staging file is there before the fork; enter and placeAll pass over it
    // unless null_ is set.
    bind("null", "/dev/null");
}

PrivateDev::~PrivateDev()
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // The binds were made in the child's mount namespace, so in the parent these are still
        // plain empty files.
        unlink(staged(i).c_str());
    }
    rmdir(dir_.c_str());
}

std::string PrivateDev::staged(std::size_t index) const
{
    // Named by index, because an entry's name may contain slashes.
    return dir_ + "/" + std::to_string(index);
}

// Staging files outside /dev: a node from the parent's namespace is bound
// onto one before /dev is covered, and from it onto the new /dev.
void PrivateDev::bind(const std::string& name, const std::string& node)
{
    // Only records the pair and makes the staging file; the mounts happen in enter. It must come
    // before the process is started, as the child sees the entries of that moment.
    entries_.push_back({name, node});
    check(emptyFile(staged(entries_.size() - 1)), "staging file");
}

// Runs once /dev is covered, when the machine's nodes can be reached only through their staging
// files.
std::optional<Refusal> PrivateDev::placeAll() const
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.name == "null" && !null_) {
            continue;
        }
        const std::string at = "/dev/" + entry.name;
        if (!folders(entry.name)) {
            return Refusal{false, failedCall("folders for " + at)};
        }
        if (!emptyFile(at) ||
            mount(staged(i).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return Refusal{false, failedCall("binding the staged node onto " + at)};
        }
    }
    return std::nullopt;
}

std::optional<Refusal> PrivateDev::enter() const
{
    // Each step needs the one before: a namespace of its own, mounts cut off from the machine's,
    // nodes staged while the old /dev is visible, /dev covered, nodes placed, and the result
    // checked.
    if (unshare(CLONE_NEWNS) != 0) {
        return Refusal{true,
            "no private mount namespace (" + failedCall("unshare") +
                "): a /dev of the test's own cannot be made"};
    }
    // Without this, on a machine with shared mounts, the tmpfs below would spread back and cover
    // the machine's own /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Refusal{true, "mounts cannot be made private (" + failedCall("mount") + ")"};
    }
    std::vector<dev_t> devices(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        struct stat node {};
        const Entry& entry = entries_[i];
        if (entry.name == "null" && !null_) {
            continue;
        }
        if (stat(entry.node.c_str(), &node) != 0 ||
            mount(entry.node.c_str(), staged(i).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return Refusal{false, failedCall("binding " + entry.node + " onto its staging file")};
        }
        // Kept to prove at the end that each name leads to this very device.
        devices[i] = node.st_rdev;
    }
    // By device number, not filesystem type: the machine's /dev may be a tmpfs too.
    struct stat machineDev {};
    if (stat("/dev", &machineDev) != 0) {
        return Refusal{false, failedCall("stat /dev")};
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
        return Refusal{true, "cannot cover /dev (" + failedCall("mount tmpfs") + ")"};
    }
    struct stat coveredDev {};
    // The same device number as before would mean that /dev still shows the machine's files.
    if (stat("/dev", &coveredDev) != 0 || coveredDev.st_dev == machineDev.st_dev) {
        return Refusal{false, "/dev is not the new tmpfs"};
    }
    if (std::optional<Refusal> refusal = placeAll()) {
        return refusal;
    }
    bool ttyS0 = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == "null" && !null_) {
            continue;
        }
        if (!isDevice("/dev/" + entries_[i].name, devices[i])) {
            return Refusal{false, "/dev/" + entries_[i].name + " is not the test's own node"};
        }
        ttyS0 = ttyS0 || entries_[i].name == "ttyS0";
    }
    struct stat node {};
    // Only ENOENT proves that the node is absent. Any other error leaves it open, and is refused
    // as well.
    if (!ttyS0 && (stat("/dev/ttyS0", &node) == 0 || errno != ENOENT)) {
        return Refusal{false, "/dev/ttyS0 is there, and not the test's own node"};
    }
    return std::nullopt;
}

// The caller owns the descriptor, and the lock lasts as long as it or a copy of it is open. The
// result is -1 both when the node cannot be opened and when another holds a conflicting lock,
// since the request does not wait.
int heldLock(const std::string& path, off_t length)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    // The range starts at byte 0; a length of 0 reaches to the end of the file, however far it
    // grows.
    lock.l_len = length;
    // Such a lock belongs to the open file and not to the process, so it conflicts even within the
    // test itself, and closing another descriptor of the same node does not drop it.
    if (fd != -1 && fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Needs a session leader that has no controlling terminal yet, which the child is after its
// setsid. The copy on `onto` is not close-on-exec, so the program inherits it.
std::optional<Refusal> withControllingTerminal(const std::string& path, int onto)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1 || ioctl(fd, TIOCSCTTY, 0) != 0 || dup2(fd, onto) == -1) {
        return Refusal{false, failedCall("making " + path + " the controlling terminal")};
    }
    close(fd); // the terminal stays the controlling one, on `onto`
    return std::nullopt;
}

} // namespace harness
