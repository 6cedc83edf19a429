// The ticks that bound every wait of a run, and the rule of a wait: the one
// place that says what a stall is and how long each one may last. Uses
// nothing else of serialline.
#pragma once

#include <csignal>

namespace serialline {

// A second of ticks without progress: at 115200 baud (about 11 kB a second)
// the line is held, flow control, XOFF or a device that has stopped.
inline constexpr int longestStall = 20;

// A waiting run gives the run that has the turn a few ticks more than that
// run gives itself, so that it outlasts a holder that gives up on a held
// line: the holder's own count starts only at its first wait, after its
// set-up, and each stop of the holder costs it a tick.
inline constexpr int longestWaitForTurn = longestStall + 5;

// Starts the ticks that bound every wait of the run, the open's and every
// message's included, for the rest of the process: SIGALRM every 50 ms, even
// when the caller blocked it. errno is left as it was. When they cannot be
// started, nothing may be done to the port, and send says so.
void startTicks();

// The ticks seen so far: a count, not a clock.
sig_atomic_t ticksSeen();

bool ticksRunning();
// Why startTicks failed: its errno.
int ticksError();

// Waits until the next tick unless one has come since `since`: for a call
// that failed at once, to be tried again no sooner than a tick. Only while
// the ticks run.
void awaitTickAfter(sig_atomic_t since);

// Told of each move of a wait: the turn keeps its record by it.
class Progress {
public:
    virtual void moved() = 0;

protected:
    Progress() = default;
    ~Progress() = default;
    Progress(const Progress&) = default;
    Progress& operator=(const Progress&) = default;
};

// One wait's progress. A wait is judged on a call made once the stall had
// lasted its bound, and only if the run was not stopped while that call
// ran: a stop and continue hands the run one pending tick, which ends the
// call it is in before the call could see anything, so that call is made
// again. A stop of any length costs a tick.
struct Wait {
    Progress* told = nullptr;
    sig_atomic_t progressed = ticksSeen();
    sig_atomic_t tried = ticksSeen();
    sig_atomic_t continuedBefore = 0;
};

// Just before each call.
void trying(Wait& wait);
// The wait moved: its stall starts again, and whoever it tells hears of it.
void moved(Wait& wait);
// After a call that made no progress: whether the wait is over.
bool stalled(const Wait& wait, int bound = longestStall);
// For a call that only a stop can hold up (the set-up, stopped by job
// control while the run is in the background): every tick counts, a stop's
// too, so that a run continued over and over in the background ends.
bool outlasted(const Wait& wait);

} // namespace serialline
