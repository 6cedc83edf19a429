// Runs the built programs as real processes against real nodes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace harness {

// A pseudo-terminal the test holds open. The program is given the slave by
// its name below /dev/ (pts/N); the test reads what arrives on the master.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] std::string path() const { return path_; }           // /dev/pts/N
    [[nodiscard]] std::string name() const { return path_.substr(5); } // pts/N
    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] int slave() const { return slave_; }

    // Applies settings to the slave; before() is then what the kernel kept.
    void apply(const termios& settings);
    [[nodiscard]] const termios& before() const { return before_; }
    [[nodiscard]] termios now() const;

    // The device stops the line with XOFF (IXON is turned on for it), and
    // lets it go again with XON.
    void sendXoff();
    void sendXon() const;
    // What arrives on the master until the line has been quiet for 0.1 s.
    [[nodiscard]] std::string arrived() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    termios before_{};
};

// Bytes pass unchanged; 9600 baud; CSTOPB, HUPCL, CRTSCTS, PARODD set and
// CLOCAL clear; odd input, output and local modes and control characters,
// so that any change besides speed, CLOCAL and CREAD shows.
termios distinctiveSettings();

// How the port is set before the run.
enum class Settings {
    Distinctive,            // as above
    Cooked,                 // the same with output processing on (OPOST, ONLCR)
    SlowWithClocalAndCread, // 9600 baud, CLOCAL and CREAD already on
    FastWithoutClocal,      // 115200 baud, CLOCAL still off
};
termios settingsFor(Settings settings);
// What the line must read back after a run that set it up.
termios setUp(const termios& before);
// "" when equal; otherwise each field that differs.
std::string differences(const termios& want, const termios& got);

// Why a child could not be prepared: a skip (the machine cannot do it) or a
// failure (the test must not go on).
struct Refusal {
    bool skip = false;
    std::string why;
};
using Prepare = std::function<std::optional<Refusal>()>;

// For a child of root: takes away the override, so that file modes count.
std::optional<Refusal> withoutFileAccessOverride();
// For a child of root: takes away the administrator's right to open a port
// that another program opened for itself alone.
std::optional<Refusal> withoutAdministration();

// For a child: from exec on, the system call `call` on any descriptor that
// the program opened itself, and with `request` as its second argument when
// one is given, returns without running: -1 with errno set to `error`, or 0
// when error is 0.
std::optional<Refusal> faked(long call, std::optional<unsigned long> request, int error);

// For a child: from exec on, the system call `call` fails with `error`,
// whatever its arguments: a sandbox's filter.
std::optional<Refusal> denied(long call, int error);

// For a child: from exec on, the system call `call` with one of `requests`
// on any descriptor that the program opened itself waits for an answer that
// never comes, until a signal interrupts it (a seccomp user notification
// whose listener the program inherits and never reads).
std::optional<Refusal> heldForEver(long call, const std::vector<unsigned long>& requests);

// A system call of the child's that an Answerer caught.
struct Call {
    long number;
    std::array<std::uint64_t, 6> args;
    pid_t pid;
};

// What a caught call does.
struct Answer {
    enum class Kind {
        Run,    // as it would have
        Return, // returns value, or -1 with errno `error`, writing `bytes` to `to` first
        Hold,   // waits for an answer that never comes, until a signal ends it
    };
    Kind kind = Kind::Run;
    long value = 0;
    int error = 0;
    std::string bytes;
    std::uint64_t to = 0;
    // Sent to the caller just before the answer, by an Answerer whose calls
    // end WithTheAnswer: then it is pending as the call returns, as a tick
    // that came while the call waited in the kernel.
    int signalFirst = 0;
};

// The child's calls of some system calls answered by a rule of the test's,
// in a thread of its own, as a device or the kernel might answer them: one
// Answerer for one child, which it outlives.
class Answerer {
public:
    using Rule = std::function<Answer(const Call&)>;
    // What ends a call that the rule holds or has not yet answered: a signal,
    // as it ends a wait in the kernel; or, once the rule has the call, only
    // its answer (or a kill).
    enum class Ends { AtASignal, WithTheAnswer };
    Answerer(std::vector<long> calls, Rule rule, Ends ends = Ends::AtASignal);
    ~Answerer();
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;

    // For the child: from exec on, those calls go to the rule.
    [[nodiscard]] Prepare prepare() const;

private:
    void serve() const;
    std::vector<long> calls_;
    Rule rule_;
    Ends ends_;
    std::array<int, 2> socket_{-1, -1}; // the child hands its listener over
    int stop_ = -1;
    std::thread thread_;
};

// What a driver can do that a pty never does, faked on the program's node.
enum class Fault {
    None,
    WriteTakesNothing,  // write returns 0
    SettingsUnreadable, // tcgetattr fails with EIO
    SettingsRefused,    // tcsetattr fails with EIO
    SettingsIgnored,    // tcsetattr succeeds and changes nothing
    DrainNeverReturns,  // tcdrain waits for ever: a transmitter that never empties
    NoQueue,            // TIOCOUTQ fails with EINVAL, as some nodes answer
    QueueGone,          // TIOCOUTQ fails with EIO, as after an unplug
    // Another writer's bytes wait on the line: settings applied only once
    // the output has drained (TCSADRAIN, TCSAFLUSH) would wait for ever.
    OthersBytesHeld,
};
Prepare withFault(Fault fault);
// Whether a run with the fault still leaves the line set up.
bool setsUpLine(Fault fault);

// How the far end of the line behaves while the program runs.
enum class Far {
    Reading, // the test reads what arrives
    Unread,  // nobody reads: the pty's buffer fills, and the line holds
    Xoff,    // the device sent XOFF: the line holds; XON once the run is over
    Watched, // a terminal program watches the port, holding flock(LOCK_EX) on it
    Alone,   // another program opened the port for itself alone (TIOCEXCL)
};

// What the caller hands over besides the arguments.
enum class Caller {
    Plain,
    AlarmBlocked,              // SIGALRM blocked in the inherited signal mask
    StandardInputClosed,       // <&-
    StandardErrorClosed,       // 2>&-
    StandardDescriptorsClosed, // <&- >&- 2>&-
    TimerDenied,               // a system call filter that denies setitimer
    RandomUnseeded,            // getrandom fails with EAGAIN, as early in a boot
    // Standard error a pipe that a hung logger holds and never reads: full,
    // or with room for the path's echo alone; or one whose reader is gone.
    StandardErrorUnread,
    StandardErrorUnreadAfterTheEcho,
    StandardErrorReaderGone,
};
Prepare withCaller(Caller caller);
// Whether the run under the caller's conditions gets as far as the line.
bool reachesLine(Caller caller);

struct Result;

// How long that many of the programs' ticks last, 50 ms each.
constexpr double secondsOf(int ticks) { return ticks * 0.05; }

// "" when a run given up on a held line took about the second of its rule
// (longestStall ticks): no less, and not much more, in time and in ticks
// seen; otherwise what it took.
std::string notAboutAHeldLine(const Result& result);
// The same for a run that gave up waiting for its turn (longestWaitForTurn).
std::string notAboutABusyPort(const Result& result);
// "" when a wait that never moved was given up on the tick that its rule
// says: after `sleeps` sleeps, counted from the first that the test saw;
// fewer on a machine so busy that a tick came while it ran.
std::string notGivenUpAfter(const Result& result, long sleeps);
// "" when a run that waited for nothing ended well within a tick's wait
// for a hang-up (0.1 s); otherwise what it took.
std::string notQuick(const Result& result);

struct Result {
    bool started = true; // false: prepare refused; see refusal
    Refusal refusal;
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the signal that ended it
    std::string out;
    std::string err;
    std::string line;   // what arrived on the pty's master
    double seconds = 0; // from the start to the end of the process
    // How often the program went to sleep (voluntary context switches), from
    // its exec on: about once a tick seen while it waited, whatever the
    // machine's load. Not the child's set-up before it, nor the end of a
    // mount namespace that the set-up made.
    long sleeps = 0;
    // Those from the first that the test saw it sleep in its wait
    // (waitUntilBlockedIn), that one included; -1 when it saw none.
    long sleepsInWait = -1;
    double cpuSeconds = 0; // user and system time
    // The pty's node was opened while the run lasted (runUnder only).
    bool nodeOpened = false;
    // While the program waited on a held line, one of its standard
    // descriptors was its node: a diagnostic would have gone to the device.
    bool nodeOnStandardDescriptor = false;
};

// How the test reads the line while the program runs.
struct Reader {
    std::size_t chunk = 65536; // at most, between pauses
    int pauseMs = 0;           // a slow device
    bool whole = false;        // read a whole chunk, not what one read gives
};
void PrintTo(const Reader& reader, std::ostream* out);

class Process {
public:
    // argv[0] is the program's path. prepare runs in the child just before
    // exec. PORTCMD_TEST_WRAPPER and then PORTCMD_TEST_EMULATOR (words split
    // at blanks) are put in front.
    explicit Process(const std::vector<std::string>& argv, const Prepare& prepare = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The state letter of /proc/PID/stat, or '?' when gone.
    [[nodiscard]] char state() const;
    // Waits until the process sleeps inside write(2), or inside the system
    // call `call`; false on time-out or when it ended first. The first time,
    // marks the start of its wait for sleepsInWait.
    bool waitUntilBlockedInWrite() const;
    bool waitUntilBlockedIn(long call) const;
    // How often it has gone to sleep since its exec (voluntary context
    // switches): a process that waits goes back to sleep once after each tick.
    [[nodiscard]] long sleeps() const;
    // Waits until it has gone to sleep `count` times; false on time-out or
    // when it ended first.
    bool waitForSleeps(long count) const;
    // Whether one of its standard descriptors is the node `device`.
    [[nodiscard]] bool hasOnStandardDescriptor(dev_t device) const;
    bool waitForState(char wanted) const;
    // Stops it (SIGSTOP) once it sleeps inside write(2), as a run that has
    // the port and makes no progress; false when it ended first.
    bool stopInWrite() const;
    // Reads standard output, standard error and the line until the process
    // ends, then whatever reaches the line shortly after.
    Result finish(const Pty* line = nullptr, Reader reader = {});

private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    int out_ = -1;
    int err_ = -1;
    Result early_;
    mutable long waitStart_ = -1; // its sleeps when first seen in a wait
    long setUpSleeps_ = 0;        // the child's before exec
    int namespace_ = -1;          // its mount namespace, held until it is gone
};

Result run(
    const std::vector<std::string>& argv, const Pty* line = nullptr, const Prepare& prepare = {});

// In a child that the test forked itself: becomes the program, or exits 127.
// PORTCMD_TEST_EMULATOR is put in front (no wrapper: such tests skip).
[[noreturn]] void execOrExit(const std::vector<std::string>& argv);

// The power-on command, the programs' default.
inline const std::string powerOn = "\r*pow=on#\r";

// Longer than all the pty buffers hold, so the writer must block; at most
// the longest argument there can be (128 KiB with its NUL).
std::string longCommand(std::size_t size = std::size_t{100} * 1024);

// What a run on a pty meets, besides its node.
struct Conditions {
    Settings settings = Settings::Distinctive;
    Far far = Far::Reading;
    Caller caller = Caller::Plain;
    Fault fault = Fault::None;
};

// Runs argv with pty as its line under the conditions; forNode, when given,
// prepares the child first (poweron's namespace, an unreadable node). The
// result's line also holds what arrives once a held far end lets go.
Result runUnder(Pty& pty, const std::vector<std::string>& argv, const Conditions& conditions,
    const Prepare& forNode = {});

// Whether the programs run under a wrapper (valgrind), or were built with
// sanitizers: either way resource limits hit more than the program.
bool wrapped();
bool sanitized();
// Whether the programs run under an emulator (qemu-user) that
// PORTCMD_TEST_EMULATOR names: the process is the emulator's, with its
// own calls, threads and sleeps.
bool emulated();
// The program under test: the path in the environment variable, when set
// (another build's programs, such as a cross build's for the emulator),
// else the one that this build made.
std::string programPath(const char* variable, const char* built);
// valgrind (3.19) holds signals back while a run waits for the lock, so that
// no tick ends the wait: a case that waits out a stopped holder cannot run
// under it.
inline constexpr const char* lockWaitWrapped = "under the wrapper no tick ends a wait for the lock";
// qemu-user (7.2) does not pass TIOCGDEV, which fails with ENOSYS: a run
// under it cannot tell that its node is a pty, nor find a terminal's own
// node from tty, and takes its turn on the node that it was given.
inline constexpr const char* noDeviceEmulated =
    "qemu-user does not pass TIOCGDEV: the run cannot tell which device its node is";

// A /dev of the test's own for a child: a private mount namespace whose /dev
// is a new tmpfs holding only the nodes bound there (each checked by device
// number once in place) and, unless left out, the machine's null.
// /dev/ttyS0 in it is always the test's own node or absent, never the
// machine's console.
class PrivateDev {
public:
    PrivateDev();
    ~PrivateDev();
    PrivateDev(const PrivateDev&) = delete;
    PrivateDev& operator=(const PrivateDev&) = delete;

    // Before the child starts: node (a path) appears as /dev/NAME.
    void bind(const std::string& name, const std::string& node);
    void withoutNull() { null_ = false; }
    // In the child: enters it. A refusal to skip when the machine cannot.
    [[nodiscard]] std::optional<Refusal> enter() const;

private:
    struct Entry {
        std::string name;
        std::string node;
    };
    [[nodiscard]] std::string staged(std::size_t index) const;
    [[nodiscard]] std::optional<Refusal> placeAll() const;
    std::string dir_;
    std::vector<Entry> entries_;
    bool null_ = true;
};

// An open file description write lock from byte 0 of `length` bytes (0:
// the whole node) that the test holds on path, as another program would:
// the descriptor that holds it, or -1.
int heldLock(const std::string& path, off_t length = 0);

// For a child in a session of its own: the pty becomes its controlling
// terminal and its standard input (or `onto`), as a shell hands its
// terminal to a job.
std::optional<Refusal> withControllingTerminal(const std::string& path, int onto = 0);

} // namespace harness
