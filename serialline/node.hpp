// The node that a run opens, the device behind it, and the port's own node,
// whose lock is the turn. Uses the ticks.
#pragma once

#include <sys/types.h>

namespace serialline {

// Opens /dev/null on each of standard input, output and error that is
// closed, so that the node opened next cannot take its number and receive
// what is meant for them. false with errno set when /dev/null cannot be
// opened: then the node must not be opened either.
bool openStandardDescriptors();

// Opens path for reading and writing without making it the controlling
// terminal and without waiting for the device, then puts the descriptor back
// into blocking mode. Returns -1 with errno set when the open fails, and
// with EBUSY when another program opened the port for itself alone, even
// for root.
int openNode(const char* path);

// Opens path with flags, again after an interruption (a tick) or after
// meeting the end of another run's close (EAGAIN), for as long as the rule of
// a wait allows; once only without the ticks (startTicks). -1 with errno set
// when it fails.
int openWithin(const char* path, int flags);

// The terminal device behind fd, as the kernel numbers it: through /dev/tty
// or a second node, the device itself. false when fd is no terminal.
bool deviceOf(int fd, dev_t& device);

// The slaves of Unix 98 pseudo-terminals (pts/N), and of the old BSD ones.
bool isPseudoTerminal(dev_t device);
// Only the Unix 98 ones: their numbers are counted in each devpts instance
// anew, so two of them may have the same numbers.
bool isUnix98PseudoTerminal(dev_t device);

// The node whose lock is the turn on fd's port, and whether it was opened
// for the turn (then the turn closes it); fd -1 when there is none.
struct Node {
    int fd = -1;
    bool own = false;
};
Node turnNode(int fd);

} // namespace serialline
