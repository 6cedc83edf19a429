// The turns that runs of these programs take on a port: the one place that
// knows of other runs. Uses the ticks and the node's device.
#pragma once

#include "serialline.hpp"
#include "ticks.hpp"

#include <csignal>
#include <cstdint>
#include <limits>
#include <sys/types.h>

namespace serialline {

// The turn is an open file description lock on the port's own node from its
// first byte, and its length is the holder's record: it starts at a random
// number from firstRecord to lastStart and grows by one in each tick in which
// the holder moved bytes. It only grows, as the kernel keeps the longer of a
// description's locks; and a run moves at most once for each byte it sends
// and once more, so from below 2^30 it stays within 2^31 - 1, every off_t's.
inline constexpr off_t firstRecord = off_t{1} << 24;
inline constexpr off_t lastStart = off_t{1} << 30;
inline constexpr off_t lastRecord = std::numeric_limits<std::int32_t>::max();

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
