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

using Clock = std::chrono::steady_clock;

// A second without progress at 115200 baud (about 11 kB a second) means the
// line is held: flow control, XOFF, or a device that has stopped.
constexpr auto longestStall = std::chrono::seconds(1);
// How often a wait inside the driver stops to look at the line's progress.
constexpr timeval tick{0, 50'000};
// How long a driver may take from an unplug to hanging up the port: cdc_acm
// takes up to some 20 ms under emulation.
constexpr auto hangUpGrace = std::chrono::milliseconds(100);

Outcome failed(Failure failure, int error = 0) { return {failure, error}; }

// Only "not a terminal" means that there is no queue; any other failure
// means the port went away (after an unplug the calls fail with EIO).
Outcome noQueueOrGone(int error)
{
    return error == ENOTTY || error == EINVAL ? Outcome{} : failed(Failure::Gone, error);
}

// Thrown away, so that close does not wait the kernel's closing time (30 s).
Outcome held(int fd)
{
    tcflush(fd, TCOFLUSH);
    return failed(Failure::Held);
}

bool isSetUp(const termios& settings)
{
    constexpr tcflag_t wanted = CLOCAL | CREAD;
    return cfgetispeed(&settings) == B115200 && cfgetospeed(&settings) == B115200 &&
        (settings.c_cflag & wanted) == wanted;
}

// 115200 baud both ways, CLOCAL and CREAD added; everything else as read.
// Read back, because a driver may take only part of a change and succeed.
Outcome setUpLine(int fd, termios settings)
{
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return failed(Failure::SetUp, errno);
    }
    termios now{};
    if (tcgetattr(fd, &now) != 0) {
        return failed(Failure::SetUp, errno);
    }
    return isSetUp(now) ? Outcome{} : failed(Failure::SetUp);
}

void onTick(int /*signal*/) {}

// SIGALRM every tick from now on; its handler is installed without
// SA_RESTART, so that each tick ends a wait inside the driver (a blocked
// write, a drain) and the program can look at the line's progress.
bool startTicks()
{
    struct sigaction action {};
    action.sa_handler = onTick;
    const itimerval ticks{tick, tick};
    return sigaction(SIGALRM, &action, nullptr) == 0 &&
        setitimer(ITIMER_REAL, &ticks, nullptr) == 0;
}

void stopTicks()
{
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr); // cannot fail with these arguments
}

// Writes every byte, going on after a short write or EINTR. Each tick ends a
// blocked write (EINTR, or the count written so far); once the line has
// taken nothing for a second, it is held. A command that the driver takes at
// once goes in one write. Always makes at least one write, so an empty
// command still shows a bad descriptor.
Outcome writeAll(int fd, std::string_view bytes)
{
    auto progressed = Clock::now();
    for (;;) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            // A stop and continue, or a nearly full file, takes only part.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            progressed = Clock::now();
        } else if (written == 0 && !bytes.empty()) {
            return failed(Failure::Write, EIO); // taking nothing, it would take nothing for ever
        } else if (written < 0) {
            if (errno != EINTR) {
                return failed(Failure::Write, errno);
            }
            if (Clock::now() - progressed >= longestStall) {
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
    auto progressed = Clock::now();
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
        const auto now = Clock::now();
        if (queued < least) {
            least = queued;
            progressed = now;
        } else if (now - progressed >= longestStall) {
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

// The write and the wait, with the ticks that bound both.
Outcome sendBytes(int fd, std::string_view bytes)
{
    if (!startTicks()) {
        return failed(Failure::Write, errno);
    }
    Outcome outcome = writeAll(fd, bytes);
    if (outcome.failure == Failure::None) {
        outcome = waitUntilSent(fd);
    }
    stopTicks();
    return outcome;
}

} // namespace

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
    // Settings that cannot be read are not those of a terminal; a zeroed
    // record applied would set 5 data bits and every mode off.
    termios settings{};
    if (tcgetattr(fd, &settings) == 0) {
        if (const Outcome setUp = setUpLine(fd, settings); setUp.failure != Failure::None) {
            return setUp;
        }
    }
    return sendBytes(fd, command);
}

} // namespace serialline
