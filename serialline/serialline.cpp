#include "serialline.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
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

void onTick(int /*signal*/) { ticks = ticks + 1; }

bool stalledSince(sig_atomic_t progressed) { return ticks - progressed >= longestStall; }

Outcome failed(Failure failure, int error = 0) { return {failure, error}; }

// Only "not a terminal" means that there is no queue; any other failure
// means the port went away (after an unplug the calls fail with EIO).
bool isNoQueue(int error) { return error == ENOTTY || error == EINVAL; }

Outcome noQueueOrGone(int error)
{
    return isNoQueue(error) ? Outcome{} : failed(Failure::Gone, error);
}

// Thrown away, so that the close has less to wait for.
Outcome held(int fd)
{
    tcflush(fd, TCOFLUSH);
    return failed(Failure::Held);
}

// SIGALRM every tick from now on, even when the caller blocked it; its
// handler is installed without SA_RESTART, so that each tick ends a wait
// inside the driver (a blocked write, a drain, the close) and the program
// can look at the line's progress.
bool startTicks()
{
    struct sigaction action {};
    action.sa_handler = onTick;
    sigset_t alarm{};
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    const itimerval every{tick, tick};
    return sigaction(SIGALRM, &action, nullptr) == 0 &&
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr) == 0 &&
        setitimer(ITIMER_REAL, &every, nullptr) == 0;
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
// ends once neither the turn came nor the line moved for a second. A node
// that cannot be locked is written to without a turn.
Outcome takeTurn(int fd)
{
    struct flock wholeNode {};
    wholeNode.l_type = F_WRLCK;
    wholeNode.l_whence = SEEK_SET;
    int seen = -1;
    sig_atomic_t progressed = ticks;
    while (fcntl(fd, F_OFD_SETLKW, &wholeNode) != 0) {
        if (errno != EINTR) {
            return {};
        }
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 && !isNoQueue(errno)) {
            return failed(Failure::Gone, errno);
        }
        if (queued != seen) {
            seen = queued;
            progressed = ticks;
        } else if (stalledSince(progressed)) {
            return failed(Failure::Busy);
        }
    }
    return {};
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
    const sig_atomic_t asked = ticks;
    while ((applied = tcsetattr(fd, TCSANOW, &settings)) != 0 && errno == EINTR &&
        !stalledSince(asked)) {}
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
    sig_atomic_t progressed = ticks;
    for (;;) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            // A stop and continue, or a nearly full file, takes only part.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            progressed = ticks;
        } else if (written == 0 && !bytes.empty()) {
            return failed(Failure::Write, EIO); // taking nothing, it would take nothing for ever
        } else if (written < 0) {
            if (errno != EINTR) {
                return failed(Failure::Write, errno);
            }
            if (stalledSince(progressed)) {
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
    sig_atomic_t progressed = ticks;
    for (bool waited = false;; waited = true) {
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
            progressed = ticks;
        } else if (stalledSince(progressed)) {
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
Outcome sendInTurn(int fd, std::string_view command)
{
    Outcome outcome = takeTurn(fd);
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
    // O_NONBLOCK only so that the open does not wait for carrier.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd != -1) {
        fcntl(fd, F_SETFL, 0); // block from here on, or a long command is cut short
    }
    return fd;
}

Outcome send(int fd, std::string_view command)
{
    const Outcome outcome =
        startTicks() ? sendInTurn(fd, command) : failed(Failure::NoTimer, errno);
    // Still with the ticks: after a held line the driver may keep bytes that
    // it cannot throw away (usb-serial has no flush), and each tick ends the
    // close's wait for them, which would otherwise last the kernel's closing
    // time (30 s).
    close(fd);
    stopTicks();
    return outcome;
}

} // namespace serialline
