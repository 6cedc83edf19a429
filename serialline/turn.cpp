#include "turn.hpp"

#include "node.hpp"
#include "ticks.hpp"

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
    return firstStart + static_cast<off_t>(drawn % (lastStart - firstStart + 1));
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
    enum class Of { Nothing, Turn, Locked, Unknown }; // Locked: another program's lock
    Of of = Of::Unknown;
    off_t record = 0;
};

// Another program's lock may reach past 2^31 bytes: with a narrower off_t
// the C library fails each look at it (EOVERFLOW). The build asks for 64.
static_assert(sizeof(off_t) >= 8, "off_t is narrower than 64 bits");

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
        return isTurn(first) ? Sighting{Of::Turn, first.l_len} : Sighting{Of::Locked};
    }
    flock rest = lockOf(through);
    if (fcntl(node, F_OFD_GETLK, &rest) != 0) {
        return {};
    }
    return {rest.l_type == F_UNLCK ? Of::Nothing : Of::Locked};
}

// What a waiting run remembers of what it saw.
class Watch {
public:
    // A new holder, a changed record, or the end of the turn of the holder
    // it saw, once: another program's lock coming and going never is. A look
    // that failed tells nothing of a turn.
    bool progressed(const Sighting& now)
    {
        using Of = Sighting::Of;
        if (now.of == Of::Unknown) {
            locked_ = true;
            return false;
        }
        if (now.of == Of::Turn) {
            locked_ = false;
            const bool changed = now.record != record_;
            record_ = now.record;
            endToCount_ = endToCount_ || changed;
            return changed;
        }
        locked_ = locked_ || now.of == Of::Locked;
        const bool ended = endToCount_;
        endToCount_ = false;
        return ended;
    }
    // The last lock seen was another program's, or could not be seen.
    [[nodiscard]] bool locked() const { return locked_; }

private:
    off_t record_ = 0;
    bool endToCount_ = false; // a holder was seen whose turn has not yet been seen to end
    bool locked_ = false;
};

// One step of the record: up, or down where another program's lock stands
// just past it (or at the top), so that a waiting run sees a change either
// way. Letting go of the last byte never conflicts.
off_t stepped(int node, off_t record)
{
    if (record < lastRecord) {
        const flock grown = lockOf(record + 1);
        if (fcntl(node, F_OFD_SETLK, &grown) == 0) {
            return record + 1;
        }
    }
    flock last = lockOf(1);
    last.l_type = F_UNLCK;
    last.l_start = record - 1;
    return fcntl(node, F_OFD_SETLK, &last) == 0 ? record - 1 : record;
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
            return {watch.locked() ? Failure::Locked : Failure::Busy, 0};
        }
    }
}

// Once a tick at most: a run that never waits makes no call for it.
void Turn::moved()
{
    const int now = ticksSeen();
    if (record_ == 0 || now == recordedAt_) {
        return;
    }
    recordedAt_ = now;
    record_ = stepped(node_, record_);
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
