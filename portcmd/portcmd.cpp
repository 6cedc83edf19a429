// portcmd DEVICE [COMMAND]: send one command to the serial node /dev/DEVICE.
#include "serialline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* usage =
    "usage: portcmd DEVICE [COMMAND]\n"
    "Send COMMAND to the serial node /dev/DEVICE at 115200 baud.\n"
    "  DEVICE   the node's name below /dev/, for example ttyS0, ttyUSB0 or pts/3\n"
    "  COMMAND  the bytes to send, unchanged; without it \"\\r*pow=on#\\r\"\n";

constexpr const char* notTaken = "portcmd: the command was not sent: the line did not take it "
                                 "(is flow control on and the device not ready?)\n";

// Returns the open descriptor, or -1 once the failure has been reported.
int open_port(char* name)
{
    const std::string path = std::string("/dev/") + name;
    std::perror(path.c_str()); // the echo: errno is left as it is on purpose
    const int fd = serialline::openNode(path.c_str());
    if (fd == -1) {
        const int openError = errno; // building the message must not lose it
        const std::string message = "open_port: Unable to open - " + path;
        errno = openError;
        std::perror(message.c_str());
    }
    return fd;
}

// Sets up the line, writes the command, waits until the port has sent it and
// closes fd, whatever happened. Returns true only when every byte was sent.
bool sendCommand(int fd, const char* command)
{
    serialline::setUpLine(fd);
    bool sent = serialline::writeAll(fd, command, std::strlen(command));
    if (!sent) {
        const char* description = std::strerror(errno); // before anything can change errno
        const std::string diagnostic =
            std::string("portcmd: writing the command failed: ") + description;
        std::fputs(diagnostic.c_str(), stderr);
    } else if (!serialline::waitUntilSent(fd)) {
        std::fputs(notTaken, stderr);
        sent = false;
    }
    close(fd);
    return sent;
}

// Ends the run when a text cannot be built. A handler, not a catch: with
// memory that short, even throwing std::bad_alloc can fail and abort.
[[noreturn]] void outOfMemory()
{
    std::fputs("portcmd: out of memory\n", stderr);
    std::exit(1);
}

} // namespace

int main(int argc, char* argv[])
{
    std::set_new_handler(outOfMemory);
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const int fd = open_port(argv[1]);
    const std::string defaultCommand(serialline::defaultCommand);
    const char* command = argc == 2 ? defaultCommand.c_str() : argv[2];
    return sendCommand(fd, command) ? 0 : 1;
}
