// portcmd DEVICE [COMMAND]: send one command to the serial node /dev/DEVICE.
#include "report.hpp"
#include "serialline.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* usage =
    "usage: portcmd DEVICE [COMMAND]\n"
    "   or: portcmd --help | --version\n"
    "Send COMMAND to the serial node /dev/DEVICE at 115200 baud and wait until\n"
    "the port has sent it.\n"
    "  DEVICE   the node's name below /dev/, for example ttyS0, ttyUSB0 or pts/3\n"
    "  COMMAND  the bytes to send, unchanged; without it \"\\r*pow=on#\\r\"\n"
    "Exit status: 0 when the port sent every byte, 1 when it did not,\n"
    "2 when no DEVICE was given.\n"
    "See portcmd(1).\n";

constexpr const char* version = "portcmd " PORTCMD_VERSION "\n";

// A name given as a path, /dev/ttyUSB0, is still taken as a name below
// /dev/ and so fails to open: says what to give instead.
void hintAtPath(std::string_view name)
{
    constexpr std::string_view dev = "/dev/";
    if (!name.starts_with(dev)) {
        return;
    }
    const std::string_view rest = name.substr(dev.size());
    serialline::tell(
        STDERR_FILENO, {"portcmd: give the name below /dev/: ", rest, ", not /dev/", rest, "\n"});
}

// Returns the open descriptor, or -1 once the failure has been reported
// (the timer's by the send, which tells that nothing was sent).
int open_port(const char* name)
{
    const std::string path = std::string("/dev/") + name;
    // The echo: errno is left as it is on purpose.
    serialline::tell(STDERR_FILENO, {path, ": ", std::strerror(errno), "\n"});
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
    const int fd = serialline::openNode(path.c_str());
    if (fd == -1) {
        const int openError = errno; // building the message must not lose it
        serialline::tellError("open_port: Unable to open - " + path, openError);
        hintAtPath(name);
    }
    return fd;
}

// Sets up the line, writes the command, waits until the port has sent it and
// closes fd, whatever happened; then tells what failed. Returns true only
// when every byte was sent.
bool sendCommand(int fd, const char* command)
{
    const serialline::Outcome outcome = serialline::send(fd, command);
    serialline::tellFailure("portcmd", outcome, true);
    return outcome.failure == serialline::Failure::None;
}

// For --help and --version: the text on standard output; 0 when it got there.
int show(std::string_view text)
{
    if (!serialline::tell(STDOUT_FILENO, {text})) {
        serialline::tellError("portcmd: standard output", errno);
        return 1;
    }
    return 0;
}

// Only these exact words, and only as the sole argument: anything else is
// a device name, used unchanged.
bool isOnly(int argc, char* argv[], const char* word)
{
    return argc == 2 && std::strcmp(argv[1], word) == 0;
}

// Ends the run when a text cannot be built. A handler, not a catch: with
// memory that short, even throwing std::bad_alloc can fail and abort.
[[noreturn]] void outOfMemory()
{
    serialline::tell(STDERR_FILENO, {"portcmd: out of memory\n"});
    std::exit(1);
}

} // namespace

int main(int argc, char* argv[])
{
    // The echo tells of the program's own errors only: a static program's
    // start-up may leave one behind (getrandom's EAGAIN early in a boot).
    errno = 0;
    std::set_new_handler(outOfMemory);
    serialline::ignoreVanishedReaders();
    serialline::startTicks();
    if (argc < 2) {
        serialline::tell(STDERR_FILENO, {usage});
        return 2;
    }
    if (isOnly(argc, argv, "--help")) {
        return show(usage);
    }
    if (isOnly(argc, argv, "--version")) {
        return show(version);
    }
    const int fd = open_port(argv[1]);
    const std::string defaultCommand(serialline::defaultCommand);
    const char* command = argc == 2 ? defaultCommand.c_str() : argv[2];
    return sendCommand(fd, command) ? 0 : 1;
}
