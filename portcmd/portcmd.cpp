// portcmd DEVICE [COMMAND]: send one command to the serial node /dev/DEVICE.
#include "serialline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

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

// When the port accepted the settings but reads back others.
constexpr const char* notSetUp = "the port did not take 115200 baud with clocal and cread";

// Tells on standard error why the command was not sent.
void report(const serialline::Outcome& outcome)
{
    using serialline::Failure;
    if (outcome.failure == Failure::None) {
        return;
    }
    const std::string description = std::strerror(outcome.error);
    std::string message;
    switch (outcome.failure) {
    case Failure::None: break;
    case Failure::NoTimer:
        message = "portcmd: the command was not sent: the timer that bounds the wait could not "
                  "be started: " +
            description + "\n";
        break;
    case Failure::Busy:
        message = "portcmd: the command was not sent: another run is using the port\n";
        break;
    case Failure::Locked:
        message = "portcmd: the command was not sent: another program holds a lock on the port\n";
        break;
    case Failure::SetUp:
        message = "portcmd: the line could not be set up: " +
            (outcome.error != 0 ? description : notSetUp) + "\n";
        break;
    case Failure::Write: message = "portcmd: writing the command failed: " + description; break;
    case Failure::Held:
        message = "portcmd: the command was not sent: the line did not take it "
                  "(is flow control on and the device not ready?)\n";
        break;
    case Failure::Gone: message = "portcmd: the command was not sent: " + description + "\n"; break;
    }
    std::fputs(message.c_str(), stderr);
}

// A name given as a path, /dev/ttyUSB0, is still taken as a name below
// /dev/ and so fails to open: says what to give instead.
void hintAtPath(std::string_view name)
{
    constexpr std::string_view dev = "/dev/";
    if (!name.starts_with(dev)) {
        return;
    }
    const std::string rest(name.substr(dev.size()));
    const std::string hint =
        "portcmd: give the name below /dev/: " + rest + ", not /dev/" + rest + "\n";
    std::fputs(hint.c_str(), stderr);
}

// Returns the open descriptor, or -1 once the failure has been reported
// (the timer's by the send, which tells that nothing was sent).
int open_port(char* name)
{
    const std::string path = std::string("/dev/") + name;
    std::perror(path.c_str()); // the echo: errno is left as it is on purpose
    // Before the open: opening and closing a port raises and drops its modem
    // lines, which some devices take as a reset.
    if (!serialline::startTicks()) {
        return -1;
    }
    if (!serialline::openStandardDescriptors()) {
        std::perror("open_port: Unable to open /dev/null for a closed standard descriptor");
        return -1;
    }
    const int fd = serialline::openNode(path.c_str());
    if (fd == -1) {
        const int openError = errno; // building the message must not lose it
        const std::string message = "open_port: Unable to open - " + path;
        errno = openError;
        std::perror(message.c_str());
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
    report(outcome);
    return outcome.failure == serialline::Failure::None;
}

// For --help and --version: the text on standard output; 0 when it got there.
int show(const char* text)
{
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::perror("portcmd: standard output");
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
    std::fputs("portcmd: out of memory\n", stderr);
    std::exit(1);
}

} // namespace

int main(int argc, char* argv[])
{
    // The echo tells of the program's own errors only: a static program's
    // start-up may leave one behind (getrandom's EAGAIN early in a boot).
    errno = 0;
    std::set_new_handler(outOfMemory);
    if (argc < 2) {
        std::fputs(usage, stderr);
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
