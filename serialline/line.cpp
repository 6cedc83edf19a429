#include "line.hpp"

#include "node.hpp"
#include "ticks.hpp"

#include <cerrno>
#include <chrono>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace serialline {
namespace {

// How long a driver may take from an unplug to hanging up the port: cdc_acm
// takes up to some 20 ms under emulation.
constexpr auto hangUpGrace = std::chrono::milliseconds(100);

Outcome failed(Failure failure, int error = 0) { return {failure, error}; }

// Only "not a terminal" means that there is no queue; any other failure
// means the port went away (after an unplug the calls fail with EIO).
bool isNoQueue(int error) { return error == ENOTTY || error == EINVAL; }

Outcome noQueueOrGone(int error)
{
    return isNoQueue(error) ? Outcome{} : failed(Failure::Gone, error);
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
    // (as stty is); it asks again, a second's worth of continues at most.
    int applied = 0;
    Wait wait{};
    do {
        trying(wait);
        applied = tcsetattr(fd, TCSANOW, &settings);
    } while (applied != 0 && errno == EINTR && !outlasted(wait));
    if (applied != 0) {
        return failed(Failure::SetUp, errno);
    }
    termios now{};
    if (tcgetattr(fd, &now) != 0) {
        return failed(Failure::SetUp, errno);
    }
    return isSetUp(now) ? Outcome{} : failed(Failure::SetUp);
}

// tcdrain returns once the driver's output queue and its transmitter (the
// UART's FIFO, a USB adapter's chip) are empty. Each tick interrupts it to
// see whether the queue (TIOCOUTQ) went down since; after a second without
// that, the line is held.
Outcome drain(int fd, int queued, Progress& progress)
{
    int least = queued;
    Wait wait{&progress};
    for (bool waited = false;; waited = true) {
        trying(wait);
        const bool drained = tcdrain(fd) == 0;
        if (!drained && errno != EINTR) {
            return noQueueOrGone(errno);
        }
        if (drained) {
            moved(wait);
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

} // namespace

// Settings that cannot be read are not those of a terminal; a zeroed record
// applied would set 5 data bits and every mode off.
Outcome setUpTerminal(int fd)
{
    termios settings{};
    return tcgetattr(fd, &settings) == 0 ? setUpLine(fd, settings) : Outcome{};
}

// Each tick ends a blocked write (EINTR, or the count written so far); once
// the line has taken nothing for a second, it is held. A command that the
// driver takes at once goes in one write. Always makes at least one write,
// so an empty command still shows a bad descriptor.
Outcome writeAll(int fd, std::string_view bytes, Progress& progress)
{
    Wait wait{&progress};
    for (;;) {
        trying(wait);
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            // A stop and continue, or a nearly full file, takes only part.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            moved(wait);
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

// A write only hands the bytes to the driver. A node without a queue (not a
// terminal) passes at once, and so does a pty, whose drain returns at once.
Outcome waitUntilSent(int fd, Progress& progress)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        return noQueueOrGone(errno);
    }
    return drain(fd, queued, progress);
}

} // namespace serialline
