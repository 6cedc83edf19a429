// poweron: send the power-on command to /dev/ttyS0. Arguments are ignored.
#include "serialline.hpp"

#include <cstdio>

namespace {

constexpr const char* devicePath = "/dev/ttyS0";

// Returns the open descriptor, or -1 once the failure has been reported
// (the timer's by the send, which tells that nothing was sent).
int open_port()
{
    // Before the open: opening and closing a port raises and drops its modem
    // lines, which some devices take as a reset.
    if (!serialline::startTicks()) {
        return -1;
    }
    if (!serialline::openStandardDescriptors()) {
        std::perror("open_port: Unable to open /dev/null for a closed standard descriptor");
        return -1;
    }
    const int fd = serialline::openNode(devicePath);
    if (fd == -1) {
        std::perror("open_port: Unable to open /dev/ttyS0");
    }
    return fd;
}

// Tells on standard error, in a fixed line, why the command was not sent.
void report(serialline::Failure failure)
{
    using serialline::Failure;
    const char* message = nullptr;
    switch (failure) {
    case Failure::None: return;
    case Failure::NoTimer:
        message = "poweron: the command was not sent: the timer that bounds the wait could not "
                  "be started\n";
        break;
    case Failure::Busy:
        message = "poweron: the command was not sent: another run is using the port\n";
        break;
    case Failure::Locked:
        message = "poweron: the command was not sent: another program holds a lock on the port\n";
        break;
    case Failure::SetUp: message = "poweron: the line could not be set up\n"; break;
    case Failure::Write: message = "poweron: writing the command failed\n"; break;
    case Failure::Held:
        message = "poweron: the command was not sent: the line did not take it\n";
        break;
    case Failure::Gone: message = "poweron: the command was not sent: the port went away\n"; break;
    }
    std::fputs(message, stderr);
}

} // namespace

int main()
{
    const int fd = open_port();
    const serialline::Outcome outcome = serialline::send(fd, serialline::defaultCommand);
    report(outcome.failure);
    return outcome.failure == serialline::Failure::None ? 0 : 1;
}
