// The turns that runs of these programs take on a port: the one place that
// knows of other runs. Uses the ticks and the port's own node (node.hpp).
//
// The turn's rules, stated here alone, each with the tests that show it
// (tests/turn_test.cpp, tests/stall_test.cpp, and PortcmdTurns* and
// PoweronTurns in portcmd_test.cpp and poweron_test.cpp):
// 1. A turn is an open file description write lock from byte 0 of the
//    port's own node, taken before the set-up and held until the close.
//    Only these programs take such locks: a terminal program's flock is not
//    in the way. (PortcmdTurns, PortcmdLocked Flock)
// 2. The port's own node (turnNode): for a pty, the pty's node that the run
//    opened, or through tty the standard descriptor that holds that pty and
//    is this session's terminal; for another terminal, /dev/ and the
//    kernel's name of the device when stat shows it is that device, else
//    the node opened when it is the device itself; a node that is no
//    terminal is its own. Where there is none, the run sends without a
//    turn. (PortcmdTurnsPerPort, PortcmdTurnNode, PortcmdTurnTty, and the
//    guest tier's two-node cases)
// 3. The lock's length is the holder's record. It starts at a random number
//    from firstStart to lastStart. In each tick in which the holder moved
//    bytes (a write took some, the drain's queue went down, the drain ended)
//    it changes by one: up, or down where it cannot grow. A move in the tick
//    in which the turn is taken is not recorded. (PortcmdTurnRecord,
//    PortcmdTurnDraws)
// 4. A waiting run asks for the lock; at each tick that ends the request it
//    looks at byte 0, and when that is free at the rest of its range.
//    Progress is a new holder, any change of the record, or the end of the
//    turn of the holder it saw last, once. (PortcmdTurnChain, PortcmdTurns,
//    PortcmdTurnEnds)
// 5. Every other lock is another program's, and never progress: a POSIX
//    lock, a read lock, a lock not from byte 0, a length outside
//    firstRecord..lastRecord. So is a look that fails. A lock of a turn's
//    shape that keeps changing cannot be told from a holder that moves, and
//    is waited for as one. (PortcmdLocked, PortcmdLockedAndATurn)
// 6. A holder's own waits (the write, the drain) end after longestStall
//    ticks without progress; a waiting run's after longestWaitForTurn, five
//    more, so that it outlasts a holder that gives up on a held line. Ticks
//    count only while the run itself runs: its own stop costs it at most a
//    tick. The set-up alone counts a stop's ticks too (outlasted), so that
//    a background job continued over and over ends. (PortcmdStalls,
//    PortcmdStops, PortcmdTurnsHeld, PortcmdTurnMargin, PortcmdJobControl)
// 7. A run that gives up says what held it: another run when the last lock
//    it saw was a turn, another program when it was not. (PoweronTurns,
//    PortcmdLocked, PortcmdTurnAfterALock)
// 8. A request for the lock that fails otherwise than by a tick (no locks on
//    that file system, none left) sends without a turn.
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
