// poweron: send the power-on command to /dev/ttyS0. Arguments are ignored.
#include "serialline.hpp"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char* devicePath = "/dev/ttyS0";

// Returns the open descriptor, or -1 once the failure has been reported.
int open_port()
{
    const int fd = serialline::openNode(devicePath);
    if (fd == -1) {
        std::perror("open_port: Unable to open /dev/ttyS0");
    }
    return fd;
}

} // namespace

int main()
{
    const int fd = open_port();
    serialline::setUpLine(fd);
    bool sent = serialline::writeAll(
        fd, serialline::defaultCommand.data(), serialline::defaultCommand.size());
    if (!sent) {
        std::fputs("poweron: writing the command failed\n", stderr);
    } else if (!serialline::waitUntilSent(fd)) {
        std::fputs("poweron: the command was not sent: the line did not take it\n", stderr);
        sent = false;
    }
    close(fd);
    return sent ? 0 : 1;
}
