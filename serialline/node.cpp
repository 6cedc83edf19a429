#include "node.hpp"

#include "ticks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

namespace {

// Another program opened the port for itself alone (TIOCEXCL): the kernel
// keeps everyone else out but an administrator, who stays out too. A node
// that cannot tell is not held so.
bool heldAlone(int fd)
{
    int alone = 0;
    return ioctl(fd, TIOCGEXCL, &alone) == 0 && alone != 0;
}

} // namespace

// O_NONBLOCK only so that the open does not wait for carrier.
int openNode(const char* path)
{
    const int fd = openWithin(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        return -1;
    }
    if (heldAlone(fd)) {
        close(fd);
        errno = EBUSY; // as the open fails for anyone else
        return -1;
    }
    fcntl(fd, F_SETFL, 0); // block from here on, or a long command is cut short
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

namespace {

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isNodeOf(const struct stat& node, dev_t device)
{
    return S_ISCHR(node.st_mode) && node.st_rdev == device;
}

// path, opened for the turn only if it is still `expected` once open.
int openSame(const char* path, const struct stat& expected)
{
    const int fd = openWithin(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd != -1 && (fstat(fd, &opened) != 0 || !sameInode(opened, expected))) {
        close(fd);
        return -1;
    }
    return fd;
}

using Path = std::array<char, 256>;

// /dev/ and the name under which sysfs lists the device (ttyUSB0, ttyS0).
// Device numbers are the same in every namespace but for pseudo-terminals'.
bool kernelNode(dev_t device, Path& path)
{
    Path link{};
    Path target{};
    std::snprintf(link.data(), link.size(), "/sys/dev/char/%u:%u", major(device), minor(device));
    const ssize_t length = readlink(link.data(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return false; // a name that fills the buffer may have been cut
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

// A port's own node, by the kernel's name, when it is that device: runs on
// a second node (mknod), a link or the console share its turn. Else the
// given node, when it is the device itself; else none (tty, console).
Node portNode(int fd, dev_t device, const struct stat& given)
{
    Path path{};
    struct stat kernels {};
    if (kernelNode(device, path) && stat(path.data(), &kernels) == 0 && isNodeOf(kernels, device)) {
        if (sameInode(kernels, given)) {
            return {fd, false};
        }
        if (const int other = openSame(path.data(), kernels); other != -1) {
            return {other, true};
        }
    }
    return isNodeOf(given, device) ? Node{fd, false} : Node{};
}

// A pseudo-terminal reached through tty: /dev/pts/N may be another devpts
// instance's, so its own node is the one that one of the run's standard
// descriptors holds, proven by being this session's controlling terminal,
// as in a shell. Else none.
Node controllingTerminalNode(int fd, dev_t device)
{
    pid_t session = 0;
    if (ioctl(fd, TIOCGSID, &session) != 0) {
        return {};
    }
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat node {};
        pid_t its = 0;
        if (fstat(standard, &node) == 0 && isNodeOf(node, device) &&
            ioctl(standard, TIOCGSID, &its) == 0 && its == session) {
            std::array<char, 32> path{};
            std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", standard);
            if (const int other = openSame(path.data(), node); other != -1) {
                return {other, true};
            }
        }
    }
    return {};
}

} // namespace

// The node whose lock is the turn on fd's port. A node that is no terminal
// is its own; a pseudo-terminal opens only through its own devpts node.
Node turnNode(int fd)
{
    struct stat given {};
    dev_t device = 0;
    if (fstat(fd, &given) != 0) {
        return {};
    }
    if (!deviceOf(fd, device)) {
        return {fd, false};
    }
    if (isUnix98PseudoTerminal(device)) {
        return isNodeOf(given, device) ? Node{fd, false} : controllingTerminalNode(fd, device);
    }
    return portNode(fd, device, given);
}

} // namespace serialline
