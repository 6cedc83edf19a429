// poweron: send the power-on command to /dev/ttyS0. Arguments are ignored.
#include "report.hpp"
#include "serialline.hpp"

#include <cerrno>

namespace {

constexpr const char* devicePath = "/dev/ttyS0";

// Returns the open descriptor, or -1 once the failure has been reported
// (the timer's by the send, which tells that nothing was sent).
int open_port()
{
    // Nothing is done to the port without the ticks: opening and closing it
    // raises and drops its modem lines, which some devices take as a reset.
    if (!serialline::ticksRunning()) {
        return -1;
    }
    if (!serialline::openStandardDescriptors()) {
        serialline::tellError(
            "open_port: Unable to open /dev/null for a closed standard descriptor", errno);
        return -1;
    }
    const int fd = serialline::openNode(devicePath);
    if (fd == -1) {
        serialline::tellError("open_port: Unable to open /dev/ttyS0", errno);
    }
    return fd;
}

} // namespace

int main()
{
    serialline::ignoreVanishedReaders();
    serialline::startTicks();
    const int fd = open_port();
    const serialline::Outcome outcome = serialline::send(fd, serialline::defaultCommand);
    serialline::tellFailure("poweron", outcome, false);
    return outcome.failure == serialline::Failure::None ? 0 : 1;
}
