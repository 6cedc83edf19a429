#include "report.hpp"

#include "ticks.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <span>
#include <sys/uio.h>
#include <unistd.h>

namespace serialline {
namespace {

// Standard input, output and error: one that took nothing for a second is
// not waited for again.
std::array<bool, 3> stuck{};

bool isStuck(int fd) { return fd >= 0 && fd < 3 && stuck.at(static_cast<std::size_t>(fd)); }

bool giveUp(int fd)
{
    if (fd >= 0 && fd < 3) {
        stuck.at(static_cast<std::size_t>(fd)) = true;
    }
    return false;
}

// Without the ticks nothing would end a blocked write: it waits only for
// room, for as long as a stall may last.
bool roomWithin(int fd)
{
    constexpr int tickMs = 50;
    pollfd writable{fd, POLLOUT, 0};
    return poll(&writable, 1, longestStall * tickMs) == 1 && (writable.revents & POLLOUT) != 0;
}

// What is left to write once written more bytes have gone.
std::span<iovec> after(std::span<iovec> left, std::size_t written)
{
    while (!left.empty() && written >= left.front().iov_len) {
        written -= left.front().iov_len;
        left = left.subspan(1);
    }
    if (!left.empty()) {
        left.front().iov_base = static_cast<char*>(left.front().iov_base) + written;
        left.front().iov_len -= written;
    }
    return left;
}

// A failure's message: what failed, and why, in detail (portcmd) or fixed
// (poweron).
struct Says {
    std::string_view what{};
    std::string_view reason{};
    std::string_view fixedReason{};
};

Says saysOf(const Outcome& outcome)
{
    const std::string_view error = outcome.error != 0 ? std::strerror(outcome.error) : "";
    switch (outcome.failure) {
    case Failure::None: break;
    case Failure::NoTimer:
        return {
            "the command was not sent: the timer that bounds the wait could not be started", error};
    case Failure::Busy: return {"the command was not sent: another run is using the port"};
    case Failure::Locked:
        return {"the command was not sent: another program holds a lock on the port"};
    case Failure::SetUp:
        return {"the line could not be set up",
            outcome.error != 0 ? error : "the port did not take 115200 baud with clocal and cread"};
    case Failure::Write: return {"writing the command failed", error};
    case Failure::Held:
        return {"the command was not sent: the line did not take it",
            "(is flow control on and the device not ready?)"};
    case Failure::Gone: return {"the command was not sent", error, "the port went away"};
    }
    return {};
}

} // namespace

void ignoreVanishedReaders()
{
    signal(SIGPIPE, SIG_IGN); // cannot fail with these arguments
}

// Under the rule of a wait: each tick ends a write that blocks, and a
// second without progress ends the message.
bool tell(int fd, std::initializer_list<std::string_view> parts)
{
    std::array<iovec, 8> pieces{};
    std::size_t count = 0;
    for (const std::string_view part : parts) {
        if (!part.empty() && count < pieces.size()) {
            pieces.at(count++) = {const_cast<char*>(part.data()), part.size()};
        }
    }
    std::span<iovec> left(pieces.data(), count);
    Wait wait{};
    while (!left.empty()) {
        if (isStuck(fd) || (!ticksRunning() && !roomWithin(fd))) {
            return giveUp(fd);
        }
        trying(wait);
        const ssize_t written = writev(fd, left.data(), static_cast<int>(left.size()));
        if (written > 0) {
            left = after(left, static_cast<std::size_t>(written));
            moved(wait);
        } else if (written == 0 || !ticksRunning() || (errno != EINTR && errno != EAGAIN) ||
            stalled(wait)) {
            return giveUp(fd);
        } else if (errno == EAGAIN) {
            awaitTickAfter(wait.tried); // a descriptor left non-blocking by the caller
        }
    }
    return true;
}

void tellError(std::string_view what, int error)
{
    tell(STDERR_FILENO, {what, ": ", std::strerror(error), "\n"});
}

void tellFailure(std::string_view program, const Outcome& outcome, bool detailed)
{
    if (outcome.failure == Failure::None) {
        return;
    }
    const Says says = saysOf(outcome);
    const std::string_view reason = detailed ? says.reason : says.fixedReason;
    const std::string_view joint =
        reason.empty() ? "" : (outcome.failure == Failure::Held ? " " : ": ");
    // portcmd's write failure ends with the error's description, no line end.
    const std::string_view end = detailed && outcome.failure == Failure::Write ? "" : "\n";
    tell(STDERR_FILENO, {program, ": ", says.what, joint, reason, end});
}

} // namespace serialline
