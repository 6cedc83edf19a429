#include "serialline.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace serialline {
namespace {

// How often a wait inside the driver stops to look at the line's progress.
constexpr timeval tick{0, 50'000};
// A second of ticks without progress at 115200 baud (about 11 kB a second)
// means the line is held: flow control, XOFF, or a device that has stopped.
// Counted in ticks seen, not in time passed: a stopped process is handed one
// pending tick when it goes on, so a stop, or a machine too busy to run the
// program, costs it one tick and never counts as a held line.
constexpr int longestStall = 20;
// How long a driver may take from an unplug to hanging up the port: cdc_acm
// takes up to some 20 ms under emulation.
constexpr auto hangUpGrace = std::chrono::milliseconds(100);

volatile sig_atomic_t ticks = 0;
bool ticking = false;
int timerError = 0;

void onTick(int /*signal*/) { ticks = ticks + 1; }

// One wait's progress, in ticks. A call that a tick ended is judged only
// when it was made after the stall had already lasted a second: after a
// stop, the one pending tick ends the call, and the call is made again
// before anything is judged.
struct Wait {
    sig_atomic_t progressed = ticks;
    sig_atomic_t tried = ticks;
};

void trying(Wait& wait) { wait.tried = ticks; }

bool stalled(const Wait& wait) { return wait.tried - wait.progressed >= longestStall; }

// This run's turn, while it has it: the lock's length counts the ticks in
// which the run made progress, so that a run waiting for the port can tell
// a holder that moves from one that is held or stopped, whatever the driver
// reports of its queue (usb-serial's stays the same while bytes flow).
int turnHeld = -1;
off_t turnLength = 1;

flock wholeTurn(off_t length)
{
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = length;
    return lock;
}

// Only ever grows the lock, which cannot conflict: unchecked, as a record
// not kept only makes a waiting run give up sooner.
void moved(Wait& wait)
{
    wait.progressed = ticks;
    if (turnHeld != -1) {
        const flock longer = wholeTurn(++turnLength);
        fcntl(turnHeld, F_OFD_SETLK, &longer);
    }
}

Outcome failed(Failure failure, int error = 0) { return {failure, error}; }

// Only "not a terminal" means that there is no queue; any other failure
// means the port went away (after an unplug the calls fail with EIO).
bool isNoQueue(int error) { return error == ENOTTY || error == EINVAL; }

Outcome noQueueOrGone(int error)
{
    return isNoQueue(error) ? Outcome{} : failed(Failure::Gone, error);
}

// The terminal device behind fd, as the kernel numbers it: through /dev/tty
// or a second node, the device itself. false when fd is no terminal.
bool deviceOf(int fd, dev_t& device)
{
    unsigned int number = 0;
    if (ioctl(fd, TIOCGDEV, &number) != 0) {
        return false;
    }
    device = makedev(major(number), minor(number));
    return true;
}

// The first major of Unix 98 pseudo-terminals' slaves (pts/N).
constexpr unsigned int unix98First = 136;

// The slaves of Unix 98 pseudo-terminals (pts/N), and of the old BSD ones.
bool isPseudoTerminal(dev_t device)
{
    constexpr unsigned int unix98Count = 8;
    constexpr unsigned int bsdSlaves = 3;
    const unsigned int number = major(device);
    return (number >= unix98First && number < unix98First + unix98Count) || number == bsdSlaves;
}

// A pseudo-terminal's drain returns at once and its queue reads empty while
// its buffer holds what earlier runs wrote and reported as sent: flushing it
// would throw their bytes away. Elsewhere what the driver holds is this
// run's own, and thrown away, so that the close has less to wait for.
Outcome held(int fd)
{
    dev_t device = 0;
    if (!deviceOf(fd, device) || !isPseudoTerminal(device)) {
        tcflush(fd, TCOFLUSH);
    }
    return failed(Failure::Held);
}

using Path = std::array<char, 256>;

// The node that the kernel names the device by: /dev/pts/N, or /dev/ and
// the name under which sysfs lists the device (ttyUSB0, ttyS0). false when
// there is none to name.
bool kernelNode(dev_t device, Path& path)
{
    constexpr unsigned int slavesPerMajor = 256;
    if (isPseudoTerminal(device) && major(device) >= unix98First) {
        const unsigned int index = (major(device) - unix98First) * slavesPerMajor + minor(device);
        return std::snprintf(path.data(), path.size(), "/dev/pts/%u", index) > 0;
    }
    Path link{};
    Path target{};
    std::snprintf(link.data(), link.size(), "/sys/dev/char/%u:%u", major(device), minor(device));
    const ssize_t length = readlink(link.data(), target.data(), target.size() - 1);
    if (length <= 0) {
        return false;
    }
    target[static_cast<std::size_t>(length)] = '\0';
    const char* name = std::strrchr(target.data(), '/');
    if (name == nullptr) {
        return false;
    }
    const int written = std::snprintf(path.data(), path.size(), "/dev/%s", name + 1);
    if (written <= 0 || static_cast<std::size_t>(written) >= path.size()) {
        return false;
    }
    std::replace(path.begin(), path.end(), '!', '/'); // sysfs spells a slash in a name so
    return true;
}

// The descriptor whose lock is the turn on fd's port: fd itself when its node
// is the kernel's own, else a new descriptor on the kernel's node of the same
// device, so that runs take turns whichever node of the port they were given
// (pts/N and tty, a second node made with mknod). fd when there is no other.
int turnNode(int fd)
{
    dev_t device = 0;
    Path path{};
    struct stat mine {};
    struct stat kernels {};
    if (!deviceOf(fd, device) || !kernelNode(device, path) || fstat(fd, &mine) != 0 ||
        stat(path.data(), &kernels) != 0 ||
        (kernels.st_dev == mine.st_dev && kernels.st_ino == mine.st_ino)) {
        return fd;
    }
    const int other = open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other == -1) {
        return fd;
    }
    if (fstat(other, &kernels) != 0 || !S_ISCHR(kernels.st_mode) || kernels.st_rdev != device) {
        close(other);
        return fd;
    }
    return other;
}

void stopTicks()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr); // cannot fail with these arguments
}

// Runs of these programs take turns on a port, so that their commands never
// interleave and one run's give-up never throws away another's bytes. The
// lock is an open file description lock: only these programs take it, the
// flock of a terminal program watching the port does not stand in its way,
// and it ends with the descriptor. The wait follows the rule of the send: it
// ends once the run that has the port made no progress for a second, as its
// lock tells. A node that cannot be locked is written to without a turn.
Outcome takeTurn(int turn)
{
    const flock mine = wholeTurn(1);
    off_t holders = 0;
    Wait wait{};
    for (;;) {
        trying(wait);
        if (fcntl(turn, F_OFD_SETLKW, &mine) == 0) {
            turnHeld = turn;
            return {};
        }
        if (errno != EINTR) {
            return {};
        }
        flock holder = wholeTurn(0);
        const bool asked = fcntl(turn, F_OFD_GETLK, &holder) == 0;
        if (asked && (holder.l_type == F_UNLCK || holder.l_len != holders)) {
            // The turn ended, or its holder moved: the next try may take it.
            holders = holder.l_len;
            wait.progressed = ticks;
        } else if (stalled(wait)) {
            return failed(Failure::Busy);
        }
    }
}

bool isSetUp(const termios& settings)
{
    constexpr tcflag_t wanted = CLOCAL | CREAD;
    return cfgetispeed(&settings) == B115200 && cfgetospeed(&settings) == B115200 &&
        (settings.c_cflag & wanted) == wanted;
}

// 115200 baud both ways, CLOCAL and CREAD added; everything else as read.
// At once (TCSANOW): waiting for what the driver holds would be unbounded.
// Read back, because a driver may take only part of a change and succeed.
Outcome setUpLine(int fd, termios settings)
{
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    // EINTR: a tick, or a background job stopped by SIGTTOU and continued
    // (as stty is); it asks again, for as long as the rule of the send allows.
    int applied = 0;
    Wait wait{};
    do {
        trying(wait);
        applied = tcsetattr(fd, TCSANOW, &settings);
    } while (applied != 0 && errno == EINTR && !stalled(wait));
    if (applied != 0) {
        return failed(Failure::SetUp, errno);
    }
    termios now{};
    if (tcgetattr(fd, &now) != 0) {
        return failed(Failure::SetUp, errno);
    }
    return isSetUp(now) ? Outcome{} : failed(Failure::SetUp);
}

// Settings that cannot be read are not those of a terminal; a zeroed record
// applied would set 5 data bits and every mode off.
Outcome setUpTerminal(int fd)
{
    termios settings{};
    return tcgetattr(fd, &settings) == 0 ? setUpLine(fd, settings) : Outcome{};
}

// Writes every byte, going on after a short write or EINTR. Each tick ends a
// blocked write (EINTR, or the count written so far); once the line has
// taken nothing for a second, it is held. A command that the driver takes at
// once goes in one write. Always makes at least one write, so an empty
// command still shows a bad descriptor.
Outcome writeAll(int fd, std::string_view bytes)
{
    Wait wait{};
    for (;;) {
        trying(wait);
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            // A stop and continue, or a nearly full file, takes only part.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            if (!bytes.empty()) {
                moved(wait);
            }
        } else if (written == 0 && !bytes.empty()) {
            return failed(Failure::Write, EIO); // taking nothing, it would take nothing for ever
        } else if (written < 0) {
            if (errno != EINTR) {
                return failed(Failure::Write, errno);
            }
            if (stalled(wait)) {
                return held(fd);
            }
        }
        if (bytes.empty()) {
            return {};
        }
    }
}

// tcdrain returns once the driver's output queue and its transmitter (the
// UART's FIFO, a USB adapter's chip) are empty. Each tick interrupts it to
// see whether the queue (TIOCOUTQ) went down since; after a second without
// that, the line is held.
Outcome drain(int fd, int queued)
{
    int least = queued;
    Wait wait{};
    for (bool waited = false;; waited = true) {
        trying(wait);
        const bool drained = tcdrain(fd) == 0;
        if (!drained && errno != EINTR) {
            return noQueueOrGone(errno);
        }
        // Also after a drain: one that ended because the port was unplugged
        // returns 0, and only the hang-up that follows tells. A driver may
        // count nothing as queued from the unplug on and hang up only once it
        // has stopped its transfers (cdc_acm): a drain that had to wait looks
        // again a little later.
        if (drained && waited) {
            std::this_thread::sleep_for(hangUpGrace);
        }
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return noQueueOrGone(errno);
        }
        if (drained) {
            return {};
        }
        if (queued < least) {
            least = queued;
            moved(wait);
        } else if (stalled(wait)) {
            return held(fd);
        }
    }
}

// A write only hands the bytes to the driver. A node without a queue (not a
// terminal) passes at once, and so does a pty, whose drain returns at once.
Outcome waitUntilSent(int fd)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        return noQueueOrGone(errno);
    }
    return drain(fd, queued);
}

// The steps of a send, each only once the one before has succeeded.
Outcome sendInTurn(int fd, int turn, std::string_view command)
{
    Outcome outcome = takeTurn(turn);
    if (outcome.failure == Failure::None) {
        outcome = setUpTerminal(fd);
    }
    if (outcome.failure == Failure::None) {
        outcome = writeAll(fd, command);
    }
    if (outcome.failure == Failure::None) {
        outcome = waitUntilSent(fd);
    }
    return outcome;
}

} // namespace

// Its handler is installed without SA_RESTART, so that each tick ends a wait
// inside the driver (an open, a blocked write, a drain, the close) and the
// program can look at the line's progress.
bool startTicks()
{
    struct sigaction action {};
    action.sa_handler = onTick;
    sigset_t alarm{};
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    const itimerval every{tick, tick};
    ticking = sigaction(SIGALRM, &action, nullptr) == 0 &&
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr) == 0 &&
        setitimer(ITIMER_REAL, &every, nullptr) == 0;
    timerError = ticking ? 0 : errno;
    return ticking;
}

bool openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open takes the lowest free number: this one, as those below are open.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) == -1) {
            return false;
        }
    }
    return true;
}

int openNode(const char* path)
{
    // O_NONBLOCK only so that the open does not wait for carrier. A tick
    // ends an open that waits for another run's close to end: it asks again.
    int fd = -1;
    Wait wait{};
    do {
        trying(wait);
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    } while (fd == -1 && errno == EINTR && !stalled(wait));
    if (fd != -1) {
        fcntl(fd, F_SETFL, 0); // block from here on, or a long command is cut short
    }
    return fd;
}

Outcome send(int fd, std::string_view command)
{
    if (!ticking) {
        close(fd); // -1: nothing was opened
        return failed(Failure::NoTimer, timerError);
    }
    const int turn = turnNode(fd);
    const Outcome outcome = sendInTurn(fd, turn, command);
    // Still with the ticks: after a held line the driver may keep bytes that
    // it cannot throw away (usb-serial has no flush), and each tick ends the
    // close's wait for them, which would otherwise last the kernel's closing
    // time (30 s). The turn ends last.
    close(fd);
    if (turn != fd) {
        close(turn);
    }
    stopTicks();
    return outcome;
}

} // namespace serialline
