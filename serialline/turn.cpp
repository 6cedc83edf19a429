#include "turn.hpp"

#include "node.hpp"
#include "ticks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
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
