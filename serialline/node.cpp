#include "node.hpp"

#include "ticks.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serialline {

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

int openWithin(const char* path, int flags)
{
    Wait wait{};
    for (;;) {
        trying(wait);
        const int fd = open(path, flags);
        // The kernel's open of a terminal fails with EAGAIN when it meets the
        // end of the port's last close while a tick is pending.
        if (fd != -1 || (errno != EINTR && errno != EAGAIN) || !ticksRunning() || stalled(wait)) {
            return fd;
        }
        if (errno == EAGAIN) {
            awaitTickAfter(wait.tried); // a device that says so at once is not asked at once
        }
    }
}

// O_NONBLOCK only so that the open does not wait for carrier.
int openNode(const char* path)
{
    const int fd = openWithin(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd != -1) {
        fcntl(fd, F_SETFL, 0); // block from here on, or a long command is cut short
    }
    return fd;
}

bool deviceOf(int fd, dev_t& device)
{
    unsigned int number = 0;
    if (ioctl(fd, TIOCGDEV, &number) != 0) {
        return false;
    }
    device = makedev(major(number), minor(number));
    return true;
}

bool isUnix98PseudoTerminal(dev_t device)
{
    constexpr unsigned int unix98First = 136; // pts/N's majors
    constexpr unsigned int unix98Count = 8;
    const unsigned int number = major(device);
    return number >= unix98First && number < unix98First + unix98Count;
}

bool isPseudoTerminal(dev_t device)
{
    constexpr unsigned int bsdSlaves = 3;
    return isUnix98PseudoTerminal(device) || major(device) == bsdSlaves;
}

} // namespace serialline
