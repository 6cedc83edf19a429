// The turns that runs of these programs take on a port: the one place that
// knows of other runs. Uses the ticks and the node's device.
#pragma once

#include "serialline.hpp"
#include "ticks.hpp"

#include <csignal>
#include <sys/types.h>

namespace serialline {

// A run's turn on the port behind an open node. Runs take turns whichever
// node of the port they were given, so that their commands never
// interleave and one run's give-up never throws away another's bytes. A
// turn is taken only on a node proven to be that port's; where there is
// none, the run has no turn and sends at once.
class Turn : public Progress {
public:
    explicit Turn(int fd);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits for the turn; Busy once the run that has it made no progress
    // for longer than it would allow itself.
    Outcome take();
    // The run moved bytes: runs waiting for the turn see it.
    void moved() override;
    // Gives the turn up, once the node is closed.
    void end();

private:
    int node_ = -1;
    bool own_ = false; // node_ was opened for the turn
    off_t record_ = 0;
    sig_atomic_t recordedAt_ = 0;
};

} // namespace serialline
