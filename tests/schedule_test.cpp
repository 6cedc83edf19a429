// Seeded random schedules of portcmd runs on one pty: runs at random offsets,
// some through tty, commands of 1 B to 40 kB, a reader that reads at once,
// slowly, with pauses or never, runs stopped and continued at random
// moments, signal masks blocked at the start. Each schedule is checked
// against what the programs promise, not against how they do it; a failing
// one prints its seed, which rebuilds the same schedule (the timing varies).
#include "harness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

const std::string portcmd = programPath("PORTCMD_TEST_PORTCMD", PORTCMD_PATH);
const std::string busy = "portcmd: the command was not sent: another run is using the port\n";
const std::string notTaken = "portcmd: the command was not sent: the line did not take it "
                             "(is flow control on and the device not ready?)\n";
const std::string locked =
    "portcmd: the command was not sent: another program holds a lock on the port\n";

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The same seed makes the same schedule on any machine: the engine's
// output is fixed by the standard, the distributions' is not.
class Dice {
public:
    explicit Dice(std::uint64_t seed)
        : engine_(seed)
    {
    }
    int between(int low, int high)
    {
        return low + static_cast<int>(engine_() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool chance(int percent) { return between(0, 99) < percent; }

private:
    std::mt19937_64 engine_;
};

// What the run inherits in its signal state.
enum class Mask { None, AlarmBlocked, AllBlocked, AlarmIgnored };

enum class ReaderKind {
    Eager,   // reads whatever arrives, at once
    Slow,    // a chunk, then a pause: slower than the line, and moving
    Crawl,   // a few bytes now and then: too slow to keep a writer moving
    Pausing, // eager, but stops reading for a while, once or twice
    Never,   // reads nothing until every run has ended
};

// A stop of a run (from its start) or a pause of the reader (from the
// schedule's start).
struct Span {
    int atMs;
    int forMs;
};

struct RunPlan {
    bool viaTty = false; // the pty as its controlling terminal, named tty
    int startMs = 0;     // from the schedule's start
    std::string command;
    Mask mask = Mask::None;
    std::vector<Span> stops;
};

struct ReaderPlan {
    ReaderKind kind = ReaderKind::Eager;
    std::size_t chunk = 65536;
    int pauseMs = 0;
    std::vector<Span> pauses;
};

// Another program's lock on the pty, taken once the port is free and let go
// again: a POSIX or open file description lock of the whole node, or of a
// range that every turn covers.
struct ForeignPlan {
    bool present = false;
    bool ofd = false;
    off_t start = 0;
    off_t length = 0; // 0: to the end of the file
    int atMs = 0;
    int forMs = 0;
};

struct Schedule {
    std::uint64_t seed = 0;
    std::vector<RunPlan> runs;
    ReaderPlan reader;
    ForeignPlan foreign;
};

// Each run's bytes come from a range of its own, so that the reader can
// tell whose byte it got: run i sends bytes 1 + 63 i to 63 + 63 i.
constexpr int rangeSize = 63;
constexpr int mostRuns = 4;

int owner(unsigned char byte) { return byte == 0 ? -1 : (byte - 1) / rangeSize; }

std::string commandOf(Dice& dice, int run)
{
    const int kind = dice.between(0, 9);
    const int size = kind < 3 ? dice.between(1, 16)
        : kind < 6            ? dice.between(17, 4096)
                              : dice.between(4097, 40000);
    std::string command(static_cast<std::size_t>(size), '\0');
    std::generate(command.begin(), command.end(), [&dice, run] {
        return static_cast<char>(1 + rangeSize * run + dice.between(0, rangeSize - 1));
    });
    return command;
}

std::vector<Span> stopsOf(Dice& dice)
{
    std::vector<Span> stops;
    if (!dice.chance(45)) {
        return stops;
    }
    const int count = dice.between(1, 2);
    int at = 0;
    for (int i = 0; i < count; ++i) {
        // Early, often: while it waits for the turn or holds it.
        at += dice.chance(50) ? dice.between(0, 60) : dice.between(0, 800);
        const int length = dice.chance(50) ? dice.between(5, 300) : dice.between(1000, 2500);
        stops.push_back({at, length});
        at += length;
    }
    return stops;
}

// crowded: every run starts within 0.1 s, so that they wait for each other.
RunPlan runOf(Dice& dice, int run, bool crowded, bool& ttyTaken)
{
    RunPlan plan;
    // A pty is the controlling terminal of one session at a time.
    plan.viaTty = !ttyTaken && dice.chance(20);
    ttyTaken = ttyTaken || plan.viaTty;
    plan.startMs = crowded ? dice.between(0, 100) : dice.chance(30) ? 0 : dice.between(0, 700);
    plan.command = commandOf(dice, run);
    const int mask = dice.between(0, 9);
    plan.mask = mask < 5 ? Mask::None
        : mask < 7       ? Mask::AlarmBlocked
        : mask < 9       ? Mask::AllBlocked
                         : Mask::AlarmIgnored;
    plan.stops = stopsOf(dice);
    return plan;
}

// bytes: how many all the runs send.
ReaderPlan readerOf(Dice& dice, std::size_t bytes)
{
    ReaderPlan plan;
    const int kind = dice.between(0, 19);
    if (kind < 7) {
        plan.kind = ReaderKind::Eager;
    } else if (kind < 11) {
        // 6 to 40 kB a second, but all of the schedule's bytes in about 4 s:
        // every run keeps moving, a long one for over a second while the
        // others wait for it.
        plan.kind = ReaderKind::Slow;
        plan.chunk = std::size_t{1024} << dice.between(0, 2);
        const std::size_t slowest = std::max<std::size_t>(std::size_t{6} * 1024, bytes / 4);
        const std::size_t fastest = std::max<std::size_t>(std::size_t{40} * 1024, slowest);
        plan.pauseMs = dice.between(static_cast<int>(plan.chunk * 1000 / fastest),
            static_cast<int>(plan.chunk * 1000 / slowest));
    } else if (kind < 13) {
        // At most about 1 kB a second.
        plan.kind = ReaderKind::Crawl;
        plan.chunk = static_cast<std::size_t>(dice.between(16, 128));
        plan.pauseMs = dice.between(120, 300);
    } else if (kind < 17) {
        plan.kind = ReaderKind::Pausing;
        const int count = dice.between(1, 2);
        int at = 0;
        for (int i = 0; i < count; ++i) {
            at += dice.between(0, 900);
            const int length = dice.between(200, 1600);
            plan.pauses.push_back({at, length});
            at += length;
        }
    } else {
        plan.kind = ReaderKind::Never;
    }
    return plan;
}

// The first run takes the turn with a long command, the others arrive
// behind it.
RunPlan& lead(Dice& dice, Schedule& schedule, std::size_t least)
{
    RunPlan& holder = schedule.runs.front();
    holder.startMs = 0;
    while (holder.command.size() < least) {
        holder.command += commandOf(dice, 0);
    }
    holder.command.resize(std::min<std::size_t>(holder.command.size(), 40000));
    for (std::size_t i = 1; i < schedule.runs.size(); ++i) {
        schedule.runs[i].startMs = dice.between(10, 200);
    }
    return holder;
}

// The holder, blocked on a line that takes little, is stopped for longer
// than a waiter waits.
void stoppedHolder(Dice& dice, Schedule& schedule)
{
    constexpr std::size_t fills = 21000; // more than a pty takes unread, about 20 KiB
    RunPlan& holder = lead(dice, schedule, fills);
    holder.stops = {{dice.between(30, 150), dice.between(1800, 2500)}};
    if (schedule.reader.kind == ReaderKind::Eager) {
        schedule.reader.kind = ReaderKind::Never;
    }
}

// The holder keeps moving for over a second on a slow line (8 to 12 kB a
// second, 16 to 20 kB of it before its last byte is written): the others wait
// for it, all the while, and then send.
void movingHolder(Dice& dice, Schedule& schedule)
{
    lead(dice, schedule, 36000);
    for (std::size_t i = 0; i < schedule.runs.size(); ++i) {
        RunPlan& run = schedule.runs[i];
        run.stops.clear();
        if (i > 0) {
            run.command.resize(std::min<std::size_t>(run.command.size(), 4096));
        }
    }
    ReaderPlan& reader = schedule.reader;
    reader = {};
    reader.kind = ReaderKind::Slow;
    reader.chunk = 1024;
    reader.pauseMs = dice.between(1000 / 12, 1000 / 8);
}

// Short runs that pass the turn on one after another, each stopped for a
// while early on, as it holds the turn or waits for it: a run waiting
// behind such holders sees each handover as progress, though none of them
// moved, and may wait for well over a second in all.
void stillHandovers(Dice& dice, Schedule& schedule, bool& ttyTaken)
{
    while (schedule.runs.size() < mostRuns) {
        schedule.runs.push_back(
            runOf(dice, static_cast<int>(schedule.runs.size()), true, ttyTaken));
    }
    for (RunPlan& run : schedule.runs) {
        run.startMs = dice.between(0, 100);
        run.command.resize(std::min<std::size_t>(
            run.command.size(), static_cast<std::size_t>(dice.chance(50) ? 64 : 4096)));
        run.stops = {{dice.between(0, 150), dice.between(300, 900)}};
    }
    if (schedule.reader.kind == ReaderKind::Never || schedule.reader.kind == ReaderKind::Crawl) {
        schedule.reader = {};
    }
}

// Runs that the line holds in turn, none of them moving: nobody reads.
// Each holder gives up after a second and the next takes the turn; a run
// waiting behind them sees each handover as progress.
void heldHandovers(Dice& dice, Schedule& schedule, bool& ttyTaken)
{
    stillHandovers(dice, schedule, ttyTaken);
    for (std::size_t i = 0; i < schedule.runs.size(); ++i) {
        RunPlan& run = schedule.runs[i];
        run.stops.clear();
        while (run.command.size() < 4096) {
            run.command += commandOf(dice, static_cast<int>(i));
        }
    }
    schedule.reader = {};
    schedule.reader.kind = ReaderKind::Never;
}

// Runs as any schedule has them, and another program that locks the port
// for a while.
void foreignLock(Dice& dice, Schedule& schedule)
{
    ForeignPlan& lock = schedule.foreign;
    lock.present = true;
    lock.ofd = dice.chance(50);
    const int range = dice.between(0, 2);
    lock.start = range == 1 ? 3 : 0;
    lock.length = range == 2 ? 100 : 0;
    lock.atMs = dice.chance(30) ? 0 : dice.between(0, 800);
    lock.forMs = dice.chance(50) ? dice.between(100, 900) : dice.between(1500, 4000);
}

Schedule scheduleOf(std::uint64_t seed)
{
    Dice dice(seed);
    Schedule schedule;
    schedule.seed = seed;
    const int runs = dice.between(1, mostRuns);
    const bool crowded = dice.chance(40);
    bool ttyTaken = false;
    for (int run = 0; run < runs; ++run) {
        schedule.runs.push_back(runOf(dice, run, crowded, ttyTaken));
    }
    const std::size_t bytes =
        std::accumulate(schedule.runs.begin(), schedule.runs.end(), std::size_t{0},
            [](std::size_t sum, const RunPlan& run) { return sum + run.command.size(); });
    schedule.reader = readerOf(dice, bytes);
    const int shape = dice.between(0, 99);
    if (shape < 12) {
        stoppedHolder(dice, schedule);
    } else if (shape < 20) {
        movingHolder(dice, schedule);
    } else if (shape < 35) {
        stillHandovers(dice, schedule, ttyTaken);
    } else if (shape < 50) {
        heldHandovers(dice, schedule, ttyTaken);
    } else if (shape < 62) {
        foreignLock(dice, schedule);
    }
    return schedule;
}

// What happened, in seconds from the schedule's start.
struct Interval {
    double from;
    double to;
};

struct Stopped {
    Interval when; // from the SIGSTOP sent to the SIGCONT sent
    bool withTurn; // it held the turn's lock while stopped
};

// A run's program starts between `start`, just before the test forks it,
// and `startedBy`, once the test has seen it exec. On a busy machine that
// can be over a second: the test's threads all fork at once, and each
// fork holds up the others' page faults.
struct RunSeen {
    double start = 0;
    double startedBy = 0;
    double end = 0;
    std::vector<Stopped> stopped;
    Result result;
    std::string problem; // the test could not play the run
};

struct ReadSeen {
    double at;
    std::size_t bytes;
};

struct Seen {
    std::string line; // everything the master got, the last drain's included
    std::vector<ReadSeen> reads;
    std::vector<RunSeen> runs;
    std::string settings; // differences from what the line must read after
    std::string ptyPath;
    std::optional<Interval> foreign; // when another program held its lock
};

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Prepare masked(Mask mask)
{
    return [mask]() -> std::optional<Refusal> {
        sigset_t set{};
        sigemptyset(&set);
        switch (mask) {
        case Mask::None: return std::nullopt;
        case Mask::AlarmBlocked: sigaddset(&set, SIGALRM); break;
        case Mask::AllBlocked: sigfillset(&set); break;
        case Mask::AlarmIgnored:
            if (signal(SIGALRM, SIG_IGN) == SIG_ERR) {
                return Refusal{false, "signal"};
            }
            return std::nullopt;
        }
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
            return Refusal{false, "sigprocmask"};
        }
        return std::nullopt;
    };
}

// Signals by pidfd, so that a run already reaped can never make the signal
// reach another process that got its number.
bool signalRun(int pidfd, int number)
{
    return syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0 || errno == ESRCH;
}

// A run's process, by descriptors that keep naming it once it has been
// reaped: signals then fail rather than reach another process that got its
// number.
struct Watched {
    int pidfd = -1;
    int proc = -1; // its /proc directory
};

std::string readAt(int dir, const std::string& name)
{
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return "";
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

char stateOf(int proc)
{
    const std::string stat = readAt(proc, "stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Once the run has stopped: whether one of its descriptors holds an open
// file description lock, the turn on the port.
bool stoppedWithTurn(int proc)
{
    for (int i = 0; i < 1000 && stateOf(proc) != 'T'; ++i) {
        std::this_thread::sleep_for(Ms(1));
    }
    if (stateOf(proc) != 'T') {
        return false; // it ended first
    }
    for (int fd = 3; fd < 10; ++fd) {
        if (readAt(proc, "fdinfo/" + std::to_string(fd)).find("OFDLCK") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Sends the run's stops until it ends; always continues what it stopped.
class Stopper {
public:
    void ended()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    void play(const Watched& run, const RunPlan& plan, Clock::time_point start,
        Clock::time_point zero, RunSeen& seen)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const Span& stop : plan.stops) {
            const auto at = start + Ms(stop.atMs);
            if (changed_.wait_until(lock, at, [this] { return ended_; })) {
                return;
            }
            const double from = since(zero);
            if (!signalRun(run.pidfd, SIGSTOP)) {
                seen.problem = std::string("SIGSTOP: ") + std::strerror(errno);
                return;
            }
            const bool withTurn = stoppedWithTurn(run.proc);
            // A stopped run cannot end: the wait is the stop's whole length.
            changed_.wait_until(lock, at + Ms(stop.forMs), [this] { return ended_; });
            if (!signalRun(run.pidfd, SIGCONT)) {
                seen.problem = std::string("SIGCONT: ") + std::strerror(errno);
            }
            seen.stopped.push_back({{from, since(zero)}, withTurn});
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

void playRun(const Pty& pty, const RunPlan& plan, Clock::time_point zero, RunSeen& seen)
{
    const auto start = zero + Ms(plan.startMs);
    std::this_thread::sleep_until(start);
    const Prepare mask = masked(plan.mask);
    const std::string path = pty.path();
    const bool viaTty = plan.viaTty;
    seen.start = since(zero);
    Process process({portcmd, viaTty ? "tty" : pty.name(), plan.command},
        [mask, path, viaTty]() -> std::optional<Refusal> {
            if (viaTty) {
                if (std::optional<Refusal> refusal = withControllingTerminal(path)) {
                    return refusal;
                }
            }
            return mask();
        });
    seen.startedBy = since(zero);
    // Before finish() can reap it, so that both name this process.
    Watched watched;
    watched.pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.pid(), 0));
    const std::string procPath = "/proc/" + std::to_string(process.pid());
    watched.proc = open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (watched.pidfd == -1 || watched.proc == -1) {
        seen.problem = std::string("pidfd_open or /proc: ") + std::strerror(errno);
    }
    Stopper stopper;
    std::thread stops([&] {
        if (watched.pidfd != -1 && watched.proc != -1) {
            stopper.play(watched, plan, start, zero, seen);
        }
    });
    seen.result = process.finish();
    seen.end = since(zero);
    stopper.ended();
    stops.join();
    for (const int fd : {watched.pidfd, watched.proc}) {
        if (fd != -1) {
            close(fd);
        }
    }
}

bool inPause(const ReaderPlan& plan, double at)
{
    return std::any_of(plan.pauses.begin(), plan.pauses.end(), [at](const Span& pause) {
        return at * 1000 >= pause.atMs && at * 1000 < pause.atMs + pause.forMs;
    });
}

// Reads the master as the plan says until every run has ended.
void readLine(const Pty& pty, const ReaderPlan& plan, Clock::time_point zero,
    const std::atomic<bool>& over, Seen& seen)
{
    std::string buffer(plan.chunk, '\0');
    while (!over) {
        if (plan.kind == ReaderKind::Never || inPause(plan, since(zero))) {
            std::this_thread::sleep_for(Ms(5));
            continue;
        }
        pollfd ready{pty.master(), POLLIN, 0};
        if (poll(&ready, 1, 10) != 1) {
            continue;
        }
        const ssize_t n = read(pty.master(), buffer.data(), buffer.size());
        if (n <= 0) {
            continue;
        }
        seen.line.append(buffer, 0, static_cast<std::size_t>(n));
        seen.reads.push_back({since(zero), static_cast<std::size_t>(n)});
        for (int slept = 0; slept < plan.pauseMs && !over; slept += 5) {
            std::this_thread::sleep_for(Ms(std::min(5, plan.pauseMs - slept)));
        }
    }
}

// Takes the plan's lock as soon as the port is free from its moment on, as
// a program that tries again would, and lets it go at its end.
void holdForeign(const Pty& pty, const ForeignPlan& plan, Clock::time_point zero,
    const std::atomic<bool>& over, Seen& seen)
{
    std::this_thread::sleep_until(zero + Ms(plan.atMs));
    const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_start = plan.start;
    lock.l_len = plan.length;
    const auto end = zero + Ms(plan.atMs + plan.forMs);
    while (fd != -1 && !over && Clock::now() < end) {
        if (fcntl(fd, plan.ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0) {
            const double from = since(zero);
            while (!over && Clock::now() < end) {
                std::this_thread::sleep_for(Ms(5));
            }
            close(fd); // lets go
            seen.foreign = Interval{from, since(zero)};
            return;
        }
        std::this_thread::sleep_for(Ms(5));
    }
    if (fd != -1) {
        close(fd);
    }
}

Seen play(const Schedule& schedule)
{
    Pty pty;
    Seen seen;
    seen.ptyPath = pty.path();
    seen.runs.resize(schedule.runs.size());
    const auto zero = Clock::now();
    std::atomic<bool> over{false};
    std::thread reader([&] { readLine(pty, schedule.reader, zero, over, seen); });
    std::thread foreign([&] {
        if (schedule.foreign.present) {
            holdForeign(pty, schedule.foreign, zero, over, seen);
        }
    });
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < schedule.runs.size(); ++i) {
        runs.emplace_back([&, i] { playRun(pty, schedule.runs[i], zero, seen.runs[i]); });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    over = true;
    reader.join();
    foreign.join();
    // Whatever the runs left in the pty's buffer, for a reader that comes late.
    seen.line += pty.arrived();
    const bool setsUp = std::any_of(seen.runs.begin(), seen.runs.end(), [](const RunSeen& run) {
        return run.result.err.find(busy) == std::string::npos &&
            run.result.err.find(locked) == std::string::npos;
    });
    seen.settings = differences(setsUp ? setUp(pty.before()) : pty.before(), pty.now());
    return seen;
}

// How a run ended, by its status and standard error.
enum class Outcome { Sent, Busy, Held, Locked, Other };

Outcome outcomeOf(const RunPlan& plan, const RunSeen& run, const std::string& ptyPath)
{
    const Result& r = run.result;
    const std::string echo = (plan.viaTty ? "/dev/tty" : ptyPath) + ": Success\n";
    if (!r.started || r.signal != 0 || !r.out.empty()) {
        return Outcome::Other;
    }
    if (r.status == 0 && r.err == echo) {
        return Outcome::Sent;
    }
    if (r.status == 1 && r.err == echo + busy) {
        return Outcome::Busy;
    }
    if (r.status == 1 && r.err == echo + notTaken) {
        return Outcome::Held;
    }
    if (r.status == 1 && r.err == echo + locked) {
        return Outcome::Locked;
    }
    return Outcome::Other;
}

struct Piece {
    int run;
    std::size_t at;
    std::size_t size;
};

// The line cut where the owner of its bytes changes.
std::vector<Piece> piecesOf(const std::string& line)
{
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const int run = owner(static_cast<unsigned char>(line[i]));
        if (pieces.empty() || pieces.back().run != run) {
            pieces.push_back({run, i, 0});
        }
        ++pieces.back().size;
    }
    return pieces;
}

// How long the run was stopped from `from` to `to`.
double stoppedBetween(const RunSeen& run, double from, double to)
{
    return std::accumulate(
        run.stopped.begin(), run.stopped.end(), 0.0, [from, to](double sum, const Stopped& stop) {
            return sum + std::max(0.0, std::min(to, stop.when.to) - std::max(from, stop.when.from));
        });
}

double stoppedFor(const RunSeen& run) { return stoppedBetween(run, run.start, run.end); }

// When the run can have seen what happened at `at`: then, or when it went
// on after a stop.
double seenBy(const RunSeen& run, double at)
{
    const auto stop = std::find_if(run.stopped.begin(), run.stopped.end(),
        [at](const Stopped& s) { return at >= s.when.from && at < s.when.to; });
    return stop == run.stopped.end() ? at : stop->when.to;
}

// The run's own clock, which its ticks count: its time from its own start
// to when it can have seen what happened at `at`, less the time it was
// stopped; 0 before its start.
double ownAt(const RunSeen& run, double at)
{
    const double seen = std::max(run.start, seenBy(run, at));
    return seen - run.start - stoppedBetween(run, run.start, seen);
}

double ownLife(const RunSeen& run) { return ownAt(run, run.end); }

// The first moment at which the run's own clock read `own`.
double momentOf(const RunSeen& run, double own)
{
    double at = run.start;
    for (const Stopped& stop : run.stopped) {
        const double before = std::max(0.0, stop.when.from - at);
        if (before >= own) {
            break;
        }
        own -= before;
        at = std::max(at, stop.when.to);
    }
    return at + own;
}

// Where the run's own clock read a second less than at its end: its start
// if it lived less.
double lastSecondOf(const RunSeen& run) { return momentOf(run, std::max(0.0, ownLife(run) - 1.0)); }

// The last moment in the run's life at which the line or the turn could
// move for it: its start (by when the test saw it), a read, another run's
// end or continue, the end of another program's lock.
double lastChance(const Seen& seen, std::size_t me)
{
    const RunSeen& run = seen.runs[me];
    double last = run.startedBy;
    auto consider = [&](double at) {
        if (at > last && at < run.end) {
            last = at;
        }
    };
    if (seen.foreign) {
        consider(seen.foreign->to);
    }
    for (const ReadSeen& read : seen.reads) {
        consider(read.at);
    }
    for (std::size_t other = 0; other < seen.runs.size(); ++other) {
        if (other != me) {
            consider(seen.runs[other].end);
            for (const Stopped& stop : seen.runs[other].stopped) {
                consider(stop.when.to);
            }
        }
    }
    return last;
}

bool stoppedNear(const RunSeen& run, double from, double to)
{
    return std::any_of(run.stopped.begin(), run.stopped.end(),
        [&](const Stopped& stop) { return stop.when.from < to && stop.when.to > from; });
}

// How many of the line's bytes the reader had taken by `at`.
std::size_t readBy(const Seen& seen, double at)
{
    return std::accumulate(seen.reads.begin(), seen.reads.end(), std::size_t{0},
        [at](std::size_t sum, const ReadSeen& read) {
            return read.at <= at ? sum + read.bytes : sum;
        });
}

// Whether the reader took the line's bytes steadily, and enough of them to
// keep any writer moving, from `from` to `to` (on any one clock).
bool steadyReads(const std::vector<ReadSeen>& reads, double from, double to)
{
    // 4 kB frees room that a writer blocked on the line takes at its next
    // tick at the latest.
    constexpr std::size_t enough = std::size_t{4} * 1024;
    constexpr double longestGap = 0.3;
    std::size_t bytes = 0;
    double last = from;
    for (const ReadSeen& read : reads) {
        if (read.at < from || read.at > to) {
            continue;
        }
        if (read.at - last > longestGap) {
            return false;
        }
        bytes += read.bytes;
        last = read.at;
    }
    return bytes >= enough && to - last <= longestGap;
}

const char* nameOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Sent: return "sent";
    case Outcome::Busy: return "busy";
    case Outcome::Held: return "held";
    case Outcome::Locked: return "locked";
    case Outcome::Other: return "unexpected";
    }
    return "?";
}

std::string escaped(std::string text)
{
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "\\n");
    }
    return text;
}

std::string describe(const Schedule& schedule, const Seen& seen)
{
    static constexpr std::array<const char*, 4> masks{
        "no mask", "SIGALRM blocked", "all signals blocked", "SIGALRM ignored"};
    static constexpr std::array<const char*, 5> readers{
        "eager", "slow", "crawling", "pausing", "never reading"};
    std::ostringstream out;
    const ForeignPlan& lock = schedule.foreign;
    if (lock.present) {
        out << "  another program: " << (lock.ofd ? "OFD" : "POSIX") << " lock from " << lock.start
            << (lock.length == 0 ? " to the end" : " for " + std::to_string(lock.length))
            << ", tried at " << lock.atMs << " ms for " << lock.forMs << " ms, ";
        if (seen.foreign) {
            out << "held " << seen.foreign->from << " to " << seen.foreign->to << " s\n";
        } else {
            out << "never taken\n";
        }
    }
    out << "  reader: " << readers.at(static_cast<std::size_t>(schedule.reader.kind));
    if (schedule.reader.pauseMs > 0) {
        out << ", " << schedule.reader.chunk << " B every " << schedule.reader.pauseMs << " ms";
    }
    for (const Span& pause : schedule.reader.pauses) {
        out << ", pause at " << pause.atMs << " ms for " << pause.forMs << " ms";
    }
    out << "\n";
    for (std::size_t i = 0; i < schedule.runs.size(); ++i) {
        const RunPlan& plan = schedule.runs[i];
        const RunSeen& run = seen.runs[i];
        out << "  run " << i << ": " << (plan.viaTty ? "tty" : "pts/N") << ", "
            << plan.command.size() << " B, at " << plan.startMs << " ms, "
            << masks.at(static_cast<std::size_t>(plan.mask));
        for (const Span& stop : plan.stops) {
            out << ", stop at +" << stop.atMs << " ms for " << stop.forMs << " ms";
        }
        out << "; ran " << run.start << " (started by " << run.startedBy << ") to " << run.end
            << " s, " << nameOf(outcomeOf(plan, run, seen.ptyPath)) << ", status "
            << run.result.status << ", signal " << run.result.signal << ", slept "
            << run.result.sleeps << " times, stopped " << stoppedFor(run) << " s, stderr: \""
            << escaped(run.result.err) << "\"\n";
    }
    return out.str();
}

// What every run promises, alone and together, each outcome by its own
// rule. The test sees each moment from outside, a little late: a run's
// start before the program starts, its end once it has been reaped. A rule
// of time is on the run's own clock (ownAt), which starts at its own start
// and stands still while it is stopped.
class Judge {
public:
    Judge(const Schedule& schedule, const Seen& seen)
        : schedule_(schedule)
        , seen_(seen)
    {
    }

    std::vector<std::string> problems()
    {
        if (!seen_.settings.empty()) {
            add("the line's settings afterwards: " + seen_.settings);
        }
        pieces_ = piecesOf(seen_.line);
        for (std::size_t i = 0; i < schedule_.runs.size(); ++i) {
            judgeRun(i);
        }
        for (const Piece& piece : pieces_) {
            if (piece.run < 0 || piece.run >= static_cast<int>(schedule_.runs.size())) {
                add(std::to_string(piece.size) + " bytes of no run at " + std::to_string(piece.at));
            }
        }
        return problems_;
    }

    // How many waits behind a stopped holder the schedule had to judge.
    [[nodiscard]] int waitsBehindStops() const { return waitsBehindStops_; }

private:
    void add(const std::string& problem) { problems_.push_back(problem); }

    [[nodiscard]] Outcome outcome(std::size_t i) const
    {
        return outcomeOf(schedule_.runs[i], seen_.runs[i], seen_.ptyPath);
    }

    // A run that sent or was held had the turn.
    [[nodiscard]] bool hadTurn(std::size_t i) const
    {
        return outcome(i) == Outcome::Sent || outcome(i) == Outcome::Held;
    }

    void judgeRun(std::size_t i)
    {
        const RunSeen& run = seen_.runs[i];
        const std::string who = "run " + std::to_string(i) + ": ";
        if (!run.problem.empty()) {
            add(who + "the test could not play it: " + run.problem);
        }
        if (!run.result.started) {
            add(who + "not started: " + run.result.refusal.why);
            return;
        }
        const Outcome its = outcome(i);
        if (its == Outcome::Other) {
            add(who + "unexpected status, signal or output");
        }
        judgeBytes(who, i, its);
        judgeEnd(who, i);
        judgeWaitBehindStop(who, i);
        judgeWaitBehindLock(who, i);
        switch (its) {
        case Outcome::Held:
            judgeGiveUp(who, i);
            judgeHeld(who, i);
            break;
        case Outcome::Busy:
            judgeGiveUp(who, i);
            judgeBusy(who, i);
            break;
        case Outcome::Locked:
            judgeGiveUp(who, i);
            judgeLocked(who, i);
            break;
        case Outcome::Sent:
        case Outcome::Other: break;
        }
    }

    // One piece at most, the start of its command; whole when it was sent,
    // none when it never had the turn, not whole when the line held it.
    void judgeBytes(const std::string& who, std::size_t i, Outcome its)
    {
        const std::string& command = schedule_.runs[i].command;
        std::vector<Piece> mine;
        std::copy_if(pieces_.begin(), pieces_.end(), std::back_inserter(mine),
            [i](const Piece& piece) { return piece.run == static_cast<int>(i); });
        if (mine.size() > 1) {
            add(who + "its bytes are in " + std::to_string(mine.size()) +
                " pieces: another run's came between them");
        }
        std::size_t size = 0;
        for (const Piece& piece : mine) {
            if (command.compare(size, piece.size, seen_.line, piece.at, piece.size) != 0) {
                add(who + "bytes at " + std::to_string(piece.at) +
                    " are not the next of its command");
            }
            size += piece.size;
        }
        const std::string got = std::to_string(size) + " of its " + std::to_string(command.size()) +
            " bytes reached the reader";
        if (its == Outcome::Sent && size != command.size()) {
            add(who + "exit 0, but only " + got);
        }
        if ((its == Outcome::Busy || its == Outcome::Locked) && size != 0) {
            add(who + "gave up behind a lock, yet " + got);
        }
        if (its == Outcome::Held && size >= command.size()) {
            add(who + "said the line did not take it, yet " + got);
        }
    }

    // Every run ends a second after the last moment the line or the turn
    // could move for it, plus the time it was stopped, and generously so.
    void judgeEnd(const std::string& who, std::size_t i)
    {
        const RunSeen& run = seen_.runs[i];
        const double slack = wrapped() ? 8.0 : 3.5;
        const double waited = run.end - lastChance(seen_, i);
        if (waited > 1.0 + slack + stoppedFor(run)) {
            add(who + "ended " + std::to_string(waited) +
                " s after the line or the turn last could move for it");
        }
    }

    // Any give-up comes after a second without progress, counted from the
    // run's own start on its own clock. Its first tick may come at once, and
    // each stop may cost it one (50 ms): 0.9 s, less a tick for each stop.
    void judgeGiveUp(const std::string& who, std::size_t i)
    {
        const RunSeen& run = seen_.runs[i];
        const double soonest = 0.9 - secondsOf(static_cast<int>(run.stopped.size()));
        if (ownLife(run) < soonest) {
            add(who + "gave up " + std::to_string(ownLife(run)) +
                " s of its own time after its start, before a second could pass without "
                "progress");
        }
    }

    // The line did not take it: the line made no progress for the run's last
    // second of its own time. So the reader did not keep taking the line's
    // bytes then; what it took while the run was stopped, the run could take
    // as it went on, so that counts on the run's own clock too.
    void judgeHeld(const std::string& who, std::size_t i)
    {
        const RunSeen& run = seen_.runs[i];
        std::vector<ReadSeen> reads;
        for (const ReadSeen& read : seen_.reads) {
            if (read.at >= run.start && read.at <= run.end) {
                reads.push_back({ownAt(run, read.at), read.bytes});
            }
        }
        const double life = ownLife(run);
        if (steadyReads(reads, std::max(0.0, life - 1.0), life - 0.05)) {
            add(who +
                "said the line did not take it, yet the reader kept the line moving in its "
                "last second");
        }
    }

    // Another run is using the port: no holder made progress in the waiting
    // run's last second of its own time, as it saw it. A holder's progress
    // is its end (of a run that sent or was held); a new holder, which is
    // what comes once another program lets go of its lock; and the bytes
    // that a holder moves while the reader keeps taking the line's. What
    // happened while the run was stopped it sees as it goes on. And the last
    // lock that it saw was a turn: not another program's, held all through
    // that second.
    void judgeBusy(const std::string& who, std::size_t i)
    {
        const RunSeen& run = seen_.runs[i];
        const double life = ownLife(run);
        const std::optional<Interval>& lock = seen_.foreign;
        for (std::size_t other = 0; other < seen_.runs.size(); ++other) {
            if (other != i && hadTurn(other)) {
                judgeBusyBehind(who, i, other);
            }
        }
        if (lock && inLastSecond(run, lock->to)) {
            add(who + "gave up as busy " + std::to_string(life - ownAt(run, lock->to)) +
                " s of its own time after another program let go of its lock");
        }
        if (lock && ownAt(run, lock->from) <= std::max(0.0, life - 1.0) && lock->to > run.end) {
            add(who + "gave up as busy while another program held its lock all its last second");
        }
    }

    // What a holder did in that second: it ended, or moved bytes as it had
    // the turn all through that second, was not stopped then, and the reader
    // kept the line moving.
    void judgeBusyBehind(const std::string& who, std::size_t i, std::size_t other)
    {
        const RunSeen& run = seen_.runs[i];
        const RunSeen& holder = seen_.runs[other];
        const std::string name = "run " + std::to_string(other);
        if (inLastSecond(run, holder.end)) {
            add(who + "gave up as busy " + std::to_string(ownLife(run) - ownAt(run, holder.end)) +
                " s of its own time after " + name + ", which had had the turn, ended");
        }
        const double from = lastSecondOf(run);
        const auto first = std::find_if(pieces_.begin(), pieces_.end(),
            [other](const Piece& piece) { return piece.run == static_cast<int>(other); });
        if (first != pieces_.end() && readBy(seen_, from) > first->at && holder.end > run.end &&
            !stoppedNear(holder, from, run.end) && steadyReads(seen_.reads, from, run.end - 0.05)) {
            add(who + "gave up as busy while " + name +
                " had the turn and the reader kept the line moving for it");
        }
    }

    // Whether what happened at `at` came in the busy run's last second of
    // its own time, as it saw it. One in its last tenth of a second may come
    // after its last look, or seem to, as the test sees each end a little
    // late.
    static bool inLastSecond(const RunSeen& run, double at)
    {
        constexpr double lastLook = 0.1;
        return at >= run.start && at <= run.end - lastLook && ownLife(run) - ownAt(run, at) < 1.0;
    }

    // Another program holds a lock on the port: its lock was held through
    // the run's last second of its own time, or all its life if that was
    // shorter. The test sees the run's end a little after its last look.
    void judgeLocked(const std::string& who, std::size_t i)
    {
        constexpr double lastLook = 0.15;
        const RunSeen& run = seen_.runs[i];
        const std::optional<Interval>& lock = seen_.foreign;
        if (!lock || lock->to < run.end - lastLook) {
            add(who + "gave up behind another program's lock, which it did not hold at its end");
            return;
        }
        const double life = ownLife(run);
        if (ownAt(run, lock->from) > std::max(0.0, life - 1.0)) {
            add(who + "gave up behind another program's lock " +
                std::to_string(life - ownAt(run, lock->from)) +
                " s of its own time after it was taken");
        }
    }

    // No run has the turn while another program holds its lock, as every
    // turn covers it: a run then alive only waits, and gives up in its
    // bound, a bit over a second of its own time from its own start at the
    // earliest; 1 s is left to spare.
    void judgeWaitBehindLock(const std::string& who, std::size_t i)
    {
        constexpr double slack = 1.0;
        const RunSeen& run = seen_.runs[i];
        const std::optional<Interval>& lock = seen_.foreign;
        if (!lock || lock->to <= run.startedBy || lock->from >= run.end) {
            return;
        }
        const double waited = ownAt(run, std::min(lock->to, run.end)) -
            ownAt(run, std::max(lock->from, run.startedBy));
        if (waited > 1.25 + slack) {
            add(who + "waited " + std::to_string(waited) +
                " s of its own time behind another program's lock");
        }
    }

    // A run that waits for the turn behind a stopped holder gives up a
    // second after the holder's last progress, before the holder goes on:
    // checked for the stops long enough to tell, whose holder was seen to
    // hold the lock, for each run there before the stop (its program
    // started) and not stopped.
    void judgeWaitBehindStop(const std::string& who, std::size_t i)
    {
        constexpr double longEnough = 1.8;
        const RunSeen& run = seen_.runs[i];
        for (std::size_t other = 0; other < seen_.runs.size(); ++other) {
            for (const Stopped& stop : seen_.runs[other].stopped) {
                const Interval& when = stop.when;
                if (other == i || !stop.withTurn || when.to - when.from < longEnough ||
                    run.startedBy >= when.from || run.end <= when.from ||
                    stoppedNear(run, when.from - 0.1, when.to)) {
                    continue;
                }
                ++waitsBehindStops_;
                if (run.end >= when.to) {
                    add(who + "waited for the turn behind run " + std::to_string(other) +
                        ", stopped with it from " + std::to_string(when.from) + " to " +
                        std::to_string(when.to) + " s, for longer than a second");
                }
            }
        }
    }

    const Schedule& schedule_;
    const Seen& seen_;
    std::vector<Piece> pieces_;
    std::vector<std::string> problems_;
    int waitsBehindStops_ = 0;
};

// What the environment asks for: one schedule again, a count, or a time.
struct Plan {
    std::uint64_t first = 0;
    std::uint64_t count = 200;
    double seconds = 0; // when set: as many schedules as fit
    int parallel = 40;
    bool one = false;
};

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise)
{
    const char* value = std::getenv(name);
    return value == nullptr ? otherwise : std::strtoull(value, nullptr, 10);
}

Plan planFromEnvironment()
{
    Plan plan;
    plan.one = std::getenv("SCHEDULE_SEED") != nullptr;
    plan.first = plan.one ? fromEnvironment("SCHEDULE_SEED", 0)
                          : fromEnvironment("SCHEDULE_FIRST", std::random_device{}() % 1000000000);
    plan.count = plan.one ? fromEnvironment("SCHEDULE_REPEAT", 1)
                          : fromEnvironment("SCHEDULE_COUNT", plan.count);
    plan.seconds = static_cast<double>(fromEnvironment("SCHEDULE_SECONDS", 0));
    // Half as many at once under the sanitizers, whose programs are some
    // times heavier: 40 of them on two cores starve a holder of the port.
    plan.parallel = static_cast<int>(fromEnvironment("SCHEDULE_PARALLEL", sanitized() ? 20 : 40));
    return plan;
}

std::string program()
{
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    return n > 0 ? std::string(self.data(), static_cast<std::size_t>(n)) : "schedule_test";
}

// How the runs ended, over all schedules: a run of the test that never saw a
// give-up, say, tested less than it seems.
struct Tally {
    std::array<std::uint64_t, 5> outcomes{};
    std::uint64_t schedules = 0;
    std::uint64_t waitsBehindStops = 0;
};

// One schedule played and judged: "" when it kept every promise.
std::string playAndJudge(std::uint64_t seed, Tally& tally)
{
    const Schedule schedule = scheduleOf(seed);
    const Seen seen = play(schedule);
    for (std::size_t i = 0; i < schedule.runs.size(); ++i) {
        ++tally.outcomes.at(
            static_cast<std::size_t>(outcomeOf(schedule.runs[i], seen.runs[i], seen.ptyPath)));
    }
    ++tally.schedules;
    Judge judge(schedule, seen);
    const std::vector<std::string> problems = judge.problems();
    tally.waitsBehindStops += static_cast<std::uint64_t>(judge.waitsBehindStops());
    if (problems.empty()) {
        return "";
    }
    std::ostringstream out;
    out << "schedule " << seed << " failed; rerun it with SCHEDULE_SEED=" << seed << " "
        << program() << " (SCHEDULE_REPEAT=N to play it N times)\n";
    for (const std::string& problem : problems) {
        out << "  " << problem << "\n";
    }
    out << describe(schedule, seen);
    return out.str();
}

// Runs schedules side by side; returns the report of each that failed.
std::vector<std::string> playAll(const Plan& plan, Tally& tally)
{
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    const auto start = Clock::now();
    auto worker = [&] {
        for (;;) {
            const std::uint64_t n = next++;
            if (plan.seconds > 0 ? since(start) >= plan.seconds : n >= plan.count) {
                return;
            }
            Tally mine;
            std::string failure = playAndJudge(plan.one ? plan.first : plan.first + n, mine);
            const std::lock_guard<std::mutex> lock(mutex);
            tally.schedules += mine.schedules;
            tally.waitsBehindStops += mine.waitsBehindStops;
            for (std::size_t i = 0; i < mine.outcomes.size(); ++i) {
                tally.outcomes.at(i) += mine.outcomes.at(i);
            }
            if (!failure.empty()) {
                failures.push_back(std::move(failure));
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, plan.parallel); ++i) {
        workers.emplace_back(worker);
    }
    for (std::thread& each : workers) {
        each.join();
    }
    return failures;
}

} // namespace

TEST(Schedules, EveryRunKeepsItsPromisesWhateverTheOthersDo)
{
    const Plan plan = planFromEnvironment();
    if (plan.one) {
        std::cout << "schedule " << plan.first << ", " << plan.count << " times\n";
    } else if (plan.seconds > 0) {
        std::cout << "schedules from " << plan.first << " for " << plan.seconds << " s\n";
    } else {
        std::cout << "schedules " << plan.first << " to " << plan.first + plan.count - 1 << "\n";
    }
    std::cout << "(SCHEDULE_FIRST=N for the same ones again)" << std::endl;
    Tally tally;
    const std::vector<std::string> failures = playAll(plan, tally);
    std::cout << tally.schedules << " schedules played, " << failures.size() << " failed; runs: ";
    for (std::size_t i = 0; i < tally.outcomes.size(); ++i) {
        std::cout << (i == 0 ? "" : ", ") << tally.outcomes.at(i) << " "
                  << nameOf(static_cast<Outcome>(i));
    }
    std::cout << "; " << tally.waitsBehindStops << " waits behind a stopped holder" << std::endl;
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

namespace {

// A history written by hand, as the judge sees one played: runs of the
// test's kind on /dev/pts/9, what reached the reader and when, and another
// program's lock. No program runs.
class History {
public:
    // A run of a command of `size` bytes from its range, from `from` to `to`
    // s, that ended as `outcome`.
    History& run(std::size_t size, double from, double to, Outcome outcome)
    {
        const int i = static_cast<int>(schedule_.runs.size());
        RunPlan plan;
        plan.startMs = static_cast<int>(from * 1000);
        for (std::size_t k = 0; k < size; ++k) {
            plan.command += static_cast<char>(1 + rangeSize * i + static_cast<int>(k % rangeSize));
        }
        schedule_.runs.push_back(plan);
        RunSeen run;
        run.start = from;
        run.startedBy = from;
        run.end = to;
        seen_.runs.push_back(run);
        outcomes_.push_back(outcome);
        return *this;
    }
    // The last run's program started only by `at` s.
    History& startedBy(double at)
    {
        seen_.runs.back().startedBy = at;
        return *this;
    }
    // The last run names the pty as tty.
    History& tty()
    {
        schedule_.runs.back().viaTty = true;
        return *this;
    }
    // The last run was stopped from `from` to `to` s, holding the turn or not.
    History& stopped(double from, double to, bool withTurn)
    {
        seen_.runs.back().stopped.push_back({{from, to}, withTurn});
        return *this;
    }
    // Its standard error said this after the echo, in place of its outcome's.
    History& said(const std::string& message)
    {
        messages_.resize(seen_.runs.size());
        messages_.back() = message;
        return *this;
    }
    // The next `size` bytes of run i's command reached the reader.
    History& line(int i, std::size_t size)
    {
        sent_.resize(schedule_.runs.size());
        const std::size_t at = sent_.at(static_cast<std::size_t>(i));
        seen_.line += schedule_.runs.at(static_cast<std::size_t>(i)).command.substr(at, size);
        sent_.at(static_cast<std::size_t>(i)) += size;
        return *this;
    }
    // The next `size` bytes of run i's command never reached it.
    History& lost(int i, std::size_t size)
    {
        sent_.resize(schedule_.runs.size());
        sent_.at(static_cast<std::size_t>(i)) += size;
        return *this;
    }
    // Bytes of no run's reached it.
    History& stray(const std::string& bytes)
    {
        seen_.line += bytes;
        return *this;
    }
    // The reader took `bytes` at `from` s and every `every` s after, `count`
    // times.
    History& reads(double from, double every, int count, std::size_t bytes)
    {
        for (int k = 0; k < count; ++k) {
            seen_.reads.push_back({from + every * k, bytes});
        }
        return *this;
    }
    History& foreign(double from, double to)
    {
        seen_.foreign = Interval{from, to};
        return *this;
    }
    History& settings(const std::string& differences)
    {
        seen_.settings = differences;
        return *this;
    }

    [[nodiscard]] std::vector<std::string> problems() const
    {
        Seen seen = seen_;
        seen.ptyPath = "/dev/pts/9";
        for (std::size_t i = 0; i < seen.runs.size(); ++i) {
            Result& result = seen.runs[i].result;
            const Outcome outcome = outcomes_[i];
            result.status = outcome == Outcome::Sent ? 0 : 1;
            result.err = (schedule_.runs[i].viaTty ? "/dev/tty" : seen.ptyPath) + ": Success\n";
            if (i < messages_.size() && messages_[i]) {
                result.err += *messages_[i];
            } else if (outcome != Outcome::Sent) {
                result.err += outcome == Outcome::Busy ? busy
                    : outcome == Outcome::Held         ? notTaken
                                                       : locked;
            }
        }
        return Judge(schedule_, seen).problems();
    }

private:
    Schedule schedule_;
    Seen seen_;
    std::vector<Outcome> outcomes_;
    std::vector<std::optional<std::string>> messages_;
    std::vector<std::size_t> sent_;
};

struct JudgeCase {
    const char* name;
    History history;
    const char* problem; // what the judge finds, and nothing else; nullptr: nothing
};

std::ostream& operator<<(std::ostream& out, const JudgeCase& c) { return out << c.name; }

class ScheduleJudge : public testing::TestWithParam<JudgeCase> {};

constexpr bool withTurn = true;
constexpr bool waiting = false;
using enum Outcome;

} // namespace

TEST_P(ScheduleJudge, FindsWhatTheHistoryBreaksAndNothingElse)
{
    const JudgeCase& c = GetParam();
    const std::vector<std::string> problems = c.history.problems();
    std::string all;
    for (const std::string& problem : problems) {
        all += "\n  " + problem;
    }
    if (c.problem == nullptr) {
        EXPECT_TRUE(problems.empty()) << "the judge found:" << all;
    } else {
        ASSERT_EQ(problems.size(), 1U) << "the judge found:" << all;
        EXPECT_NE(problems.front().find(c.problem), std::string::npos) << problems.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, ScheduleJudge,
    testing::Values(
        // Schedule 697232356: run 2 waits behind another program's lock while
        // the reader takes run 0's bytes, and gives up as it should.
        JudgeCase{"LockedWhileTheLineMovesForNobody",
            History()
                .run(17707, 0.0003, 0.2515, Sent)
                .run(1, 0.3741, 0.3754, Sent)
                .tty()
                .run(1263, 0.5611, 1.8624, Locked)
                .line(0, 17707)
                .line(1, 1)
                .reads(0.0015, 0.12, 16, 1024)
                .foreign(0.4451, 1.8634),
            nullptr},
        // The reader takes what run 0 wrote before it was stopped with the
        // turn: no progress of a holder's.
        JudgeCase{"BusyWhileTheLineMovesForAStoppedHolder",
            History()
                .run(30000, 0, 3.0, Sent)
                .stopped(0.2, 2.6, withTurn)
                .run(100, 0.3, 1.7, Busy)
                .line(0, 30000)
                .reads(0.05, 0.1, 30, 1000),
            nullptr},
        // Run 1 sees run 0's end once it goes on at 2 s, and then run 2,
        // stopped with the turn.
        JudgeCase{"BusyASecondOfItsOwnTimeAfterAHandoverThatItSawLate",
            History()
                .run(30000, 0, 1.1, Held)
                .run(100, 0.05, 3.3, Busy)
                .stopped(0.5, 2.0, waiting)
                .run(10, 0.08, 4.05, Sent)
                .stopped(1.2, 4.0, withTurn)
                .line(0, 3000)
                .line(2, 10),
            nullptr},
        // Schedule 750006317 on a busy machine: run 2's program starts only
        // at 1.34 s, after run 0 was stopped with the turn.
        JudgeCase{"BusyBehindAStoppedHolderFromItsOwnStart",
            History()
                .run(40000, 0.0017, 3.306, Held)
                .tty()
                .stopped(0.127, 2.32, withTurn)
                .run(9727, 0.047, 1.579, Busy)
                .startedBy(0.3)
                .run(2021, 0.042, 2.703, Busy)
                .startedBy(1.34)
                .line(0, 20000),
            nullptr},
        // Schedule 750006311 on a busy machine: runs 1 and 2 start their
        // programs only at 1.69 and 1.73 s, behind a lock taken at once.
        JudgeCase{"LockedFromItsOwnStart",
            History()
                .run(37229, 0.098, 2.99, Locked)
                .stopped(0.3, 1.92, waiting)
                .run(37889, 0.0387, 2.99, Locked)
                .startedBy(1.69)
                .run(1495, 0.0828, 3.03, Locked)
                .startedBy(1.73)
                .foreign(0.0182, 3.032),
            nullptr},
        // What the reader took while run 0 was stopped, it took at 1.3 s.
        JudgeCase{"HeldASecondOfItsOwnTimeAfterTheReaderStopped",
            History()
                .run(40000, 0, 2.5, Held)
                .stopped(1.0, 1.3, withTurn)
                .line(0, 20000)
                .reads(0.05, 0.1, 14, 1024),
            nullptr},
        JudgeCase{"LockedAfterAStopOfItsOwn",
            History().run(100, 0.3, 2.6, Locked).stopped(0.5, 1.5, waiting).foreign(0.2, 3.0),
            nullptr},
        JudgeCase{"ExitZeroWithBytesMissing",
            History().run(100, 0, 0.1, Sent).line(0, 60).reads(0.05, 0.1, 1, 60),
            "exit 0, but only 60 of its 100"},
        JudgeCase{"InterleavedCommands",
            History()
                .run(100, 0, 0.1, Sent)
                .run(50, 0, 0.1, Sent)
                .line(0, 40)
                .line(1, 50)
                .line(0, 60)
                .reads(0.05, 0.1, 1, 150),
            "its bytes are in 2 pieces"},
        JudgeCase{"BytesNotFromTheStartOfItsCommand",
            History().run(100, 0, 1.05, Held).lost(0, 10).line(0, 50),
            "bytes at 0 are not the next of its command"},
        JudgeCase{"HeldWhileTheReaderKeptTheLineMoving",
            History().run(40000, 0, 2.0, Held).line(0, 30000).reads(0.05, 0.1, 20, 1024),
            "the reader kept the line moving in its last second"},
        // Most of the bytes read while it was stopped, which it takes at 1.9 s.
        JudgeCase{"HeldWhileTheReaderTookBytesThatItCouldTakeAsItWentOn",
            History()
                .run(40000, 0, 2.0, Held)
                .stopped(1.2, 1.9, withTurn)
                .line(0, 30000)
                .reads(0.05, 0.1, 12, 200)
                .reads(1.25, 0.1, 7, 1024),
            "the reader kept the line moving in its last second"},
        JudgeCase{"HeldWithItsWholeCommand", History().run(100, 0, 1.05, Held).line(0, 100),
            "said the line did not take it, yet 100 of its 100"},
        JudgeCase{"BusyWithinASecondOfItsOwnTimeOfAHoldersEnd",
            History()
                .run(10, 0, 1.0, Sent)
                .stopped(0.1, 0.95, withTurn)
                .run(100, 0.05, 2.5, Busy)
                .stopped(0.6, 2.0, waiting)
                .line(0, 10),
            "0.500000 s of its own time after run 0, which had had the turn, ended"},
        JudgeCase{"BusyWhileAHolderMoved",
            History()
                .run(40000, 0, 4.0, Sent)
                .run(100, 0.1, 1.45, Busy)
                .line(0, 40000)
                .reads(0.05, 0.1, 40, 1000),
            "while run 0 had the turn and the reader kept the line moving for it"},
        JudgeCase{"BusyWithinASecondOfTheEndOfAnotherProgramsLock",
            History()
                .run(100, 0.1, 1.6, Busy)
                .run(10, 0.2, 3.05, Sent)
                .stopped(1.05, 3.0, withTurn)
                .line(1, 10)
                .foreign(0, 1.0),
            "0.600000 s of its own time after another program let go of its lock"},
        JudgeCase{"BusyWhileAnotherProgramHeldItsLockAllItsLastSecond",
            History().run(100, 0.1, 1.5, Busy).foreign(0, 3.0),
            "gave up as busy while another program held its lock all its last second"},
        JudgeCase{"BusyWithBytesOnTheLine",
            History()
                .run(10, 0, 3.05, Sent)
                .stopped(0.05, 3.0, withTurn)
                .run(100, 0.1, 1.5, Busy)
                .line(1, 5)
                .line(0, 10),
            "gave up behind a lock, yet 5 of its 100"},
        JudgeCase{"LockedWhenTheLockWasLetGoMoreThanASecondBefore",
            History().run(100, 0.1, 1.6, Locked).foreign(0, 0.5),
            "which it did not hold at its end"},
        JudgeCase{"LockedWithinASecondOfItsOwnTimeOfTheLock",
            History().run(100, 0.1, 1.5, Locked).foreign(1.0, 3.0),
            "0.500000 s of its own time after it was taken"},
        JudgeCase{"WaitedLongerThanItsBoundBehindALock",
            History().run(10, 0.1, 4.05, Sent).line(0, 10).foreign(0, 4.0),
            "waited 3.900000 s of its own time behind another program's lock"},
        JudgeCase{"GaveUpTooSoonOnItsOwnClock",
            History().run(40000, 0, 1.3, Held).stopped(0.2, 0.7, withTurn).line(0, 20000),
            "gave up 0.800000 s of its own time after its start"},
        JudgeCase{"NeverGaveUp",
            History()
                .run(10, 0, 10.05, Sent)
                .stopped(0, 10.0, withTurn)
                .run(100, 0.1, 6.0, Busy)
                .line(0, 10),
            "ended 5.900000 s after the line or the turn last could move for it"},
        JudgeCase{"WaitedBehindAStoppedHolderUntilItWentOn",
            History()
                .run(10, 0, 2.55, Sent)
                .stopped(0.2, 2.5, withTurn)
                .run(100, 0.1, 2.6, Busy)
                .line(0, 10),
            "waited for the turn behind run 0, stopped with it"},
        JudgeCase{"BytesOfNoRun",
            History().run(10, 0, 0.1, Sent).line(0, 10).stray(std::string(2, '\0')),
            "2 bytes of no run at 10"},
        JudgeCase{"AnotherMessage",
            History().run(10, 0, 0.1, Sent).said("portcmd: something else\n").line(0, 10),
            "unexpected status, signal or output"},
        JudgeCase{"SettingsLeftChanged",
            History().run(10, 0, 0.1, Sent).line(0, 10).settings("speed 9600"),
            "the line's settings afterwards"}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });
