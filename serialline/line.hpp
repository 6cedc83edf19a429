// The line: its set-up, the write, the wait until the port has sent it, and
// what a held line leaves. Uses the ticks and the node's device; tells its
// moves to whoever listens.
#pragma once

#include "serialline.hpp"
#include "ticks.hpp"

#include <string_view>

namespace serialline {

// 115200 baud both ways with CLOCAL and CREAD, everything else kept, read
// back. A node that is not a terminal is left as it is.
Outcome setUpTerminal(int fd);

// Every byte of bytes, going on after a short write or a tick.
Outcome writeAll(int fd, std::string_view bytes, Progress& progress);

// Until the port has sent what it was given: at once where there is no queue.
Outcome waitUntilSent(int fd, Progress& progress);

} // namespace serialline
