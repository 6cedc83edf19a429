// What a run says on standard error (and --help on standard output): each
// failure's message, written once for both programs, and a write that never
// holds the run up. Uses the ticks.
#pragma once

#include "serialline.hpp"

#include <initializer_list>
#include <string_view>

namespace serialline {

// From the run's start: a reader of standard error or output that went
// away (a closed pipe) costs a message, never the run (SIGPIPE ignored).
void ignoreVanishedReaders();

// Writes the parts to fd as one message. A message that makes no progress
// for a second (a full pipe that nobody reads, a logger that hangs) is
// dropped, and so is every later one to that standard descriptor: the run
// goes on. false, with errno set, when not all of it was written.
bool tell(int fd, std::initializer_list<std::string_view> parts);

// As perror: what, ": ", the description of error, a line end.
void tellError(std::string_view what, int error);

// Why the command was not sent, for program: with the reason (the error's
// description, a hint) when detailed, in a fixed line when not. Nothing for
// an outcome without a failure.
void tellFailure(std::string_view program, const Outcome& outcome, bool detailed);

} // namespace serialline
