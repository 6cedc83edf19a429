#include "line.hpp"
#include "serialline.hpp"
#include "ticks.hpp"
#include "turn.hpp"

#include <unistd.h>

namespace serialline {
namespace {

// The steps of a send, each only once the one before has succeeded.
Outcome sendInTurn(int fd, Turn& turn, std::string_view command)
{
    Outcome outcome = turn.take();
    if (outcome.failure == Failure::None) {
        outcome = setUpTerminal(fd);
    }
    if (outcome.failure == Failure::None) {
        outcome = writeAll(fd, command, turn);
    }
    if (outcome.failure == Failure::None) {
        outcome = waitUntilSent(fd, turn);
    }
    return outcome;
}

} // namespace

Outcome send(int fd, std::string_view command)
{
    if (!ticksRunning()) {
        close(fd); // -1: nothing was opened
        return {Failure::NoTimer, ticksError()};
    }
    Turn turn(fd);
    const Outcome outcome = sendInTurn(fd, turn, command);
    // After a held line the driver may keep bytes that it cannot throw away
    // (usb-serial has no flush), and each tick ends the close's wait for
    // them, which would otherwise last the kernel's closing time (30 s). The
    // turn ends with the close when its lock is on fd, else just after.
    close(fd);
    turn.end();
    return outcome;
}

} // namespace serialline
