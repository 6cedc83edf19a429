// Runs the built programs as real processes against real nodes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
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
// The same with output processing on (OPOST, ONLCR).
termios cookedSettings();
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

// For a child: from exec on, the system call `call` on any descriptor that
// the program opened itself, and with `request` as its second argument when
// one is given, returns without running: -1 with errno set to `error`, or 0
// when error is 0.
std::optional<Refusal> faked(long call, std::optional<unsigned long> request, int error);

// For a child: from exec on, the system call `call` with `request` on any
// descriptor that the program opened itself waits for an answer that never
// comes, until a signal interrupts it (a seccomp user notification whose
// listener the program inherits and never reads).
std::optional<Refusal> heldForEver(long call, unsigned long request);

// What a driver can do that a pty never does, faked on the program's node.
enum class Fault {
    None,
    WriteTakesNothing,  // write returns 0
    SettingsUnreadable, // tcgetattr fails with EIO
    SettingsRefused,    // tcsetattr fails with EIO
    SettingsIgnored,    // tcsetattr succeeds and changes nothing
    DrainNeverReturns,  // tcdrain waits for ever: a transmitter that never empties
};
Prepare withFault(Fault fault);
// Whether a run with the fault still leaves the line set up.
bool setsUpLine(Fault fault);
// "" when a run given up on a held line took about a second: no less, and
// not much more, even under valgrind; otherwise what it took.
std::string notAboutASecond(double seconds);

struct Result {
    bool started = true; // false: prepare refused; see refusal
    Refusal refusal;
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the signal that ended it
    std::string out;
    std::string err;
    std::string line;   // what arrived on the pty's master
    double seconds = 0; // from the start to the end of the process
};

// How the test reads the line while the program runs.
struct Reader {
    std::size_t chunk = 65536; // at most, between pauses
    int pauseMs = 0;           // a slow device
    bool whole = false;        // read a whole chunk, not what one read gives
};

class Process {
public:
    // argv[0] is the program's path. prepare runs in the child just before
    // exec. PORTCMD_TEST_WRAPPER (words split at blanks) is put in front.
    explicit Process(const std::vector<std::string>& argv, const Prepare& prepare = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The state letter of /proc/PID/stat, or '?' when gone.
    [[nodiscard]] char state() const;
    // Waits until the process sleeps inside write(2); false on time-out.
    bool waitUntilBlockedInWrite() const;
    bool waitForState(char wanted) const;
    // Reads standard output, standard error and the line until the process
    // ends, then whatever reaches the line shortly after.
    Result finish(const Pty* line = nullptr, Reader reader = {});

private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    int out_ = -1;
    int err_ = -1;
    Result early_;
};

Result run(
    const std::vector<std::string>& argv, const Pty* line = nullptr, const Prepare& prepare = {});

// Whether the programs run under a wrapper (valgrind), or were built with
// sanitizers: either way resource limits hit more than the program.
bool wrapped();
bool sanitized();

} // namespace harness
