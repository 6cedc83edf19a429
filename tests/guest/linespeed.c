/* Sets a terminal's speed at once, for the guest machine: a change of the
   line while another program's bytes are still going out, as the guest's
   stty cannot make (it waits until the output has drained).

   usage: linespeed NODE BAUD
     BAUD  one that termios names: 9600, 115200, 230400, ... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: linespeed NODE BAUD\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios settings;
    if (fd < 0 || tcgetattr(fd, &settings) != 0 ||
        cfsetspeed(&settings, (speed_t)strtoul(argv[2], NULL, 10)) != 0 ||
        tcsetattr(fd, TCSANOW, &settings) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
