// The turns that runs of these programs take on a port: the one place that
// knows of other runs. Uses the ticks and the node's device.
//
// The rules, each with the tests that show it (tests/turn_test.cpp, and
// tests/portcmd_test.cpp for PortcmdTurns*):
// 1. A turn is an open file description write lock on the port's own node,
//    from byte 0. Only these programs take it, so a terminal program's flock
//    is not in the way; it ends with its descriptor. (PortcmdForeignLocks
//    Flock, PortcmdTurns)
// 2. The port's own node is the kernel's, whichever node a run was given,
//    if stat shows it is that device; else the given one if it is the
//    device. A pty through tty: a standard descriptor that is this session's
//    terminal. Else no turn. (PortcmdTurnsPerPort, PortcmdTurnNode,
//    PortcmdTurnTty, and the guest tier's two-node cases)
// 3. The lock's length is the holder's record: a random start from
//    firstRecord to lastStart, one more in each tick in which the holder
//    moved bytes (a write took some, a drain went down or ended). It only
//    grows. (PortcmdTurnRecord)
// 4. A waiting run looks at byte 0 at each tick. Progress is a new holder's
//    record, a grown record, or the end of the turn of the holder it saw,
//    once. (PortcmdTurnChain, PortcmdTurns FirstForTwiceTheWait)
// 5. Any other lock is another program's, and never progress: a POSIX lock,
//    a read lock, one that is not from byte 0 or not of a record's length.
//    (PortcmdForeignLocks, PortcmdForeignLocksAndATurn)
// 6. A holder gives itself longestStall ticks without progress, a waiting run
//    longestWaitForTurn, five more (ticks.hpp); a run's own stop never counts.
//    (PortcmdStalls, PortcmdStops, PortcmdTurnsHeld)
// 7. A run that gives up says what held it: another run when the last lock
//    it saw was a turn, another program when it was not. (PoweronTurns)
#pragma once

#include "serialline.hpp"
#include "ticks.hpp"

#include <sys/types.h>

namespace serialline {

// A record's range: above most other programs' locks, below 2^30 (every
// off_t holds it), and no wider than a record can reach. A record takes at
// most one step for each byte that the write moves and each that the drain
// sees go, and one at the drain's end; a command is one argument, at most
// 32 pages (MAX_ARG_STRLEN) of the largest that Linux has, 256 KiB. A start
// is drawn far enough inside the range that every step stays in it.
inline constexpr off_t firstRecord = off_t{1} << 24;
inline constexpr off_t lastRecord = (off_t{1} << 30) - 1;
inline constexpr off_t longestCommand = off_t{32} * 256 * 1024;
inline constexpr off_t mostSteps = 2 * longestCommand + 1;
inline constexpr off_t firstStart = firstRecord + mostSteps;
inline constexpr off_t lastStart = lastRecord - mostSteps;

// A run's turn on the port behind an open node, so that commands never
// interleave and one run's give-up never throws away another's bytes.
class Turn : public Progress {
public:
    explicit Turn(int fd);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits for the turn; Busy or Locked once what holds it made no progress
    // for longestWaitForTurn ticks.
    Outcome take();
    // The run moved bytes: runs waiting for the turn see it.
    void moved() override;
    // Gives the turn up, once the node is closed.
    void end();

private:
    int node_ = -1;
    bool own_ = false; // node_ was opened for the turn
    off_t record_ = 0;
    int recordedAt_ = 0; // the tick of its last step
};

} // namespace serialline
