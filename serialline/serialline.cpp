#include "serialline.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace serialline {
namespace {

using Clock = std::chrono::steady_clock;

// A second without progress at 115200 baud (about 11 kB a second) means the
// line is held: flow control, XOFF, or a device that has stopped.
constexpr auto longestStall = std::chrono::seconds(1);
// One character on the wire: a start bit, 8 data bits and a stop bit.
constexpr auto characterTime = std::chrono::nanoseconds(std::nano::den * 10 / 115200);
constexpr auto longestStep = std::chrono::milliseconds(50);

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

void setUpLine(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return; // a zeroed record would set 5 data bits and every mode off
    }
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
}

bool writeAll(int fd, const char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0 && count > 0) {
            errno = EIO; // taking nothing, it would take nothing for ever
            return false;
        }
        // A stop and continue, or a nearly full file, takes only part.
        bytes += written;
        count -= static_cast<std::size_t>(written);
        if (count == 0) {
            return true;
        }
    }
}

bool waitUntilSent(int fd)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
        return true; // not a terminal: no queue to wait for
    }
    int least = queued;
    auto progressed = Clock::now();
    while (queued > 0) {
        // About as long as the queue takes on the wire, so a short command
        // costs well under a millisecond more.
        std::this_thread::sleep_for(std::min<Clock::duration>(queued * characterTime, longestStep));
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return true;
        }
        const auto now = Clock::now();
        if (queued < least) {
            least = queued;
            progressed = now;
        } else if (now - progressed >= longestStall) {
            tcflush(fd, TCOFLUSH); // or close waits the kernel's closing time, 30 s
            return false;
        }
    }
    return true;
}

} // namespace serialline
