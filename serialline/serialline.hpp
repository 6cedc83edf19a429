// What portcmd and poweron do alike: open a node, set up the line, write a
// command and wait until the port has sent it.
#pragma once

#include "node.hpp"
#include "ticks.hpp"

#include <string_view>

namespace serialline {

// "\r*pow=on#\r": carriage return, *pow=on#, carriage return.
inline constexpr std::string_view defaultCommand = "\r*pow=on#\r";

// Why a command was not sent.
enum class Failure {
    None,
    NoTimer, // the ticks that bound every wait could not be started: nothing was done
    Busy,    // another run had the port and made no progress for a second
    Locked,  // another program held a lock on the port for as long
    SetUp,   // the line did not take 115200 baud with CLOCAL and CREAD
    Write,   // a write failed
    Held,    // the line took nothing for a second: flow control, XOFF, a stopped device
    Gone,    // the port went away before it had sent the command
};

struct Outcome {
    Failure failure = Failure::None;
    int error = 0; // the errno that tells why, or 0 when no call failed
};

// Waits for this run's turn on the port (runs of these programs take turns,
// whichever node of the device they opened), sets the line to 115200 baud
// both ways with CLOCAL and CREAD, keeping everything else, writes every
// byte of command, waits until the port has sent them, and closes fd,
// whatever happened. A node that is not a terminal is written to as it is.
// Every wait, the close's included, ends after a second without progress.
// On Held, what the driver still held has been thrown away, except on a
// pseudo-terminal, whose buffer may hold what earlier runs wrote.
Outcome send(int fd, std::string_view command);

} // namespace serialline
