#include "serialline.hpp"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace serialline {

int openNode(const char* path)
{
    // O_NONBLOCK only so that the open does not wait for carrier.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd != -1) {
        fcntl(fd, F_SETFL, 0); // block from here on, or a long command is cut short
    }
    return fd;
}

void setUpLine(int fd)
{
    termios settings{};
    tcgetattr(fd, &settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
}

bool writeAll(int fd, const char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A stop and continue, or a nearly full file, takes only part.
        bytes += written;
        count -= static_cast<std::size_t>(written);
        if (count == 0) {
            return true;
        }
    }
}

} // namespace serialline
