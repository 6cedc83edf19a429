/* The floor: a static C program making the system calls of portcmd but for
   those that bound its waits (the set-up check and the timer) and its turn
   on the port (the lock), and the look at its standard descriptors. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    char path[4096] = "/dev/";
    const char* command = argc > 2 ? argv[2] : "\r*pow=on#\r";
    if (argc < 2 || strlen(argv[1]) >= sizeof path - 5) {
        return 2;
    }
    strcat(path, argv[1]);
    perror(path);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        perror("open_port: Unable to open");
    }
    fcntl(fd, F_SETFL, 0);
    struct termios settings;
    memset(&settings, 0, sizeof settings);
    tcgetattr(fd, &settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
    const ssize_t written = write(fd, command, strlen(command));
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0) {
        tcdrain(fd);
    }
    close(fd);
    return written == (ssize_t)strlen(command) ? 0 : 1;
}
