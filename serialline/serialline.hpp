// What portcmd and poweron do alike: open a node, set up the line, write a
// command and wait until the port has sent it.
#pragma once

#include <cstddef>
#include <string_view>

namespace serialline {

// "\r*pow=on#\r": carriage return, *pow=on#, carriage return.
inline constexpr std::string_view defaultCommand = "\r*pow=on#\r";

// Opens path for reading and writing without making it the controlling
// terminal and without waiting for the device, then puts the descriptor back
// into blocking mode. Returns -1 with errno set when the open fails.
int openNode(const char* path);

// 115200 baud both ways, CLOCAL and CREAD added; everything else as it was.
// A node whose settings cannot be read (not a terminal) is left as it is.
void setUpLine(int fd);

// Writes every byte, going on after a short write or EINTR. Always makes at
// least one write, so an empty command still shows a bad descriptor.
// Returns false with errno set when a write fails or takes nothing.
bool writeAll(int fd, const char* bytes, std::size_t count);

// A write only hands the bytes to the driver. Waits until the driver's output
// queue (TIOCOUTQ) is empty. Returns false, with what is still queued thrown
// away, when the queue has not gone down for a second: the line is held.
// A node without a queue (not a terminal, a pty) passes at once.
bool waitUntilSent(int fd);

} // namespace serialline
