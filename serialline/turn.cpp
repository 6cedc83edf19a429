#include "turn.hpp"

#include "node.hpp"
#include "ticks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serialline {
namespace {

flock lockOf(off_t length)
{
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = length;
    return lock;
}

// A random start, so that a waiting run sees a new holder as a change even
// when neither it nor the one before moved. Where there is no random number
// (a kernel before 5.6, a filter), the process and the moment stand in.
off_t newRecord()
{
    std::uint32_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_INSECURE) != sizeof drawn) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail with this clock
        drawn =
            static_cast<std::uint32_t>(getpid()) * 65536U ^ static_cast<std::uint32_t>(now.tv_nsec);
    }
    return firstRecord + static_cast<off_t>(drawn % (lastStart - firstRecord + 1));
}

// Only these programs' turns are open file description write locks from
// byte 0 whose length is a record; any other lock is another program's.
bool isTurn(const flock& lock)
{
    return lock.l_type == F_WRLCK && lock.l_start == 0 && lock.l_pid == -1 &&
        lock.l_len >= firstRecord && lock.l_len <= lastRecord;
}

// What holds up a waiting run's request for [0, through).
struct Sighting {
    enum class Of { Nothing, Turn, Other, Unknown };
    Of of = Of::Unknown;
    off_t record = 0;
};

// Byte 0 first, where every turn starts: a query over the whole range may
// return another program's lock in place of the holder's.
Sighting look(int node, off_t through)
{
    using Of = Sighting::Of;
    flock first = lockOf(1);
    if (fcntl(node, F_OFD_GETLK, &first) != 0) {
        return {};
    }
    if (first.l_type != F_UNLCK) {
        return isTurn(first) ? Sighting{Of::Turn, first.l_len} : Sighting{Of::Other};
    }
    flock rest = lockOf(through);
    if (fcntl(node, F_OFD_GETLK, &rest) != 0) {
        return {};
    }
    return {rest.l_type == F_UNLCK ? Of::Nothing : Of::Other};
}

// What a waiting run remembers of what it saw.
class Watch {
public:
    // A new holder, a grown record, or the end of the turn of the holder it
    // saw, once: another program's lock coming and going never is.
    bool progressed(const Sighting& now)
    {
        using Of = Sighting::Of;
        if (now.of == Of::Unknown) {
            return false;
        }
        if (now.of == Of::Turn) {
            other_ = false;
            const bool changed = now.record != record_;
            record_ = now.record;
            holding_ = holding_ || changed;
            return changed;
        }
        other_ = other_ || now.of == Of::Other;
        const bool ended = holding_;
        holding_ = false;
        return ended;
    }
    // The last lock seen was another program's.
    [[nodiscard]] bool other() const { return other_; }

private:
    off_t record_ = 0;
    bool holding_ = false;
    bool other_ = false;
};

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

struct Node {
    int fd = -1;
    bool own = false;
};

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

} // namespace

Turn::Turn(int fd)
{
    const Node node = turnNode(fd);
    node_ = node.fd;
    own_ = node.own;
}

Turn::~Turn() { end(); }

// The wait follows the rule of a wait: it ends once what holds it up made
// no progress for longer than a holder allows itself. A node that cannot be
// locked is written to without a turn.
Outcome Turn::take()
{
    if (node_ == -1) {
        return {};
    }
    const off_t mine = newRecord();
    const flock asked = lockOf(mine);
    Watch watch;
    Wait wait{};
    for (;;) {
        trying(wait);
        if (fcntl(node_, F_OFD_SETLKW, &asked) == 0) {
            record_ = mine;
            recordedAt_ = ticksSeen();
            return {};
        }
        if (errno != EINTR) {
            end();
            return {};
        }
        if (watch.progressed(look(node_, mine))) {
            serialline::moved(wait);
        } else if (stalled(wait, longestWaitForTurn)) {
            return {watch.other() ? Failure::Locked : Failure::Busy, 0};
        }
    }
}

// Once a tick at most: a run that never waits makes no call for it.
void Turn::moved()
{
    const sig_atomic_t now = ticksSeen();
    if (record_ == 0 || now == recordedAt_) {
        return;
    }
    recordedAt_ = now;
    record_ = std::min(record_ + 1, lastRecord);
    // Unchecked: it changes only this run's own lock, and a record not kept
    // only makes a waiting run give up sooner.
    const flock changed = lockOf(record_);
    fcntl(node_, F_OFD_SETLK, &changed);
}

void Turn::end()
{
    if (own_) {
        close(node_);
    }
    node_ = -1;
    own_ = false;
    record_ = 0;
}

} // namespace serialline
