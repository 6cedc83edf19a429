#include "ticks.hpp"

#include <cerrno>
#include <sys/time.h>

namespace serialline {
namespace {

// How often a wait inside the driver stops to look at the line's progress.
constexpr timeval tick{0, 50'000};

volatile sig_atomic_t ticks = 0;
// SIGCONT's count: the run has been stopped and continued.
volatile sig_atomic_t continues = 0;
bool running = false;
int error = 0;

void onTick(int /*signal*/) { ticks = ticks + 1; }
void onContinue(int /*signal*/) { continues = continues + 1; }

// Without SA_RESTART, so that each one ends a wait inside the driver (an
// open, a blocked write, a drain, the close) and the program can look at
// the line's progress; unblocked, even when the caller blocked it.
bool handle(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, number);
    return sigaction(number, &action, nullptr) == 0 &&
        sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0;
}

} // namespace

// SIGALRM every 50 ms; SIGCONT tells the waits of a stop.
void startTicks()
{
    const int before = errno;
    const itimerval every{tick, tick};
    running = handle(SIGCONT, onContinue) && handle(SIGALRM, onTick) &&
        setitimer(ITIMER_REAL, &every, nullptr) == 0;
    error = running ? 0 : errno;
    errno = before;
}

sig_atomic_t ticksSeen() { return ticks; }

bool ticksRunning() { return running; }

int ticksError() { return error; }

// The tick is blocked from the look to the wait, so that one that comes
// between them ends the wait rather than leaving it for the next one.
void awaitTickAfter(sig_atomic_t since)
{
    sigset_t tick{};
    sigemptyset(&tick);
    sigaddset(&tick, SIGALRM);
    sigset_t before{};
    sigprocmask(SIG_BLOCK, &tick, &before); // cannot fail with these arguments
    if (ticks == since) {
        sigsuspend(&before); // a tick comes within 50 ms
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void trying(Wait& wait)
{
    wait.tried = ticks;
    wait.continuedBefore = continues;
}

void moved(Wait& wait)
{
    wait.progressed = ticks;
    if (wait.told != nullptr) {
        wait.told->moved();
    }
}

bool stalled(const Wait& wait, int bound)
{
    return continues == wait.continuedBefore && wait.tried - wait.progressed >= bound;
}

bool outlasted(const Wait& wait) { return wait.tried - wait.progressed >= longestStall; }

} // namespace serialline
