// The table row that both programs' runs share, and its checks.
#pragma once

#include "harness.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace cases {

// One run on the test's pty, or on another node of the program's own kind.
template <typename Node> struct Case {
    const char* name;
    Node node = Node::Pty;
    harness::Conditions on{};
    std::vector<std::string> args{}; // after the program's name (portcmd: after the device)
    std::string line{};              // what reaches the pty
    std::string err{};
    int status = 0;
    bool cut = false;          // only the start of line may arrive, as little as none
    bool aboutASecond = false; // given up on a held line
    bool quick = false;        // waited for nothing: ends well within 0.1 s
    bool opensNode = true;     // false: the run never opens the pty's node
};

template <typename Node> std::ostream& operator<<(std::ostream& out, const Case<Node>& c)
{
    return out << c.name;
}

template <typename Node> std::string nameOf(const testing::TestParamInfo<Case<Node>>& info)
{
    return info.param.name;
}

// Whether the run reaches the line and sets it up: 115200, CLOCAL, CREAD.
template <typename Node> bool setsUp(const Case<Node>& c)
{
    return c.node == Node::Pty && c.on.far != harness::Far::Alone &&
        harness::setsUpLine(c.on.fault) && harness::reachesLine(c.on.caller);
}

// What the row wants of the run: err with the node's path filled in.
template <typename Node>
void expectRun(
    const harness::Result& r, const Case<Node>& c, const std::string& err, const harness::Pty& pty)
{
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    if (c.cut) {
        EXPECT_TRUE(c.line.starts_with(r.line))
            << "more than the start of the command arrived: " << r.line.size() << " bytes";
    } else {
        EXPECT_EQ(r.line, c.line);
    }
    EXPECT_FALSE(r.nodeOnStandardDescriptor)
        << "while it waited, the node was one of its standard descriptors";
    const termios& before = pty.before();
    EXPECT_EQ(harness::differences(setsUp(c) ? harness::setUp(before) : before, pty.now()), "");
    if (c.aboutASecond) {
        EXPECT_EQ(harness::notAboutAHeldLine(r), "");
    }
    if (c.quick) {
        EXPECT_EQ(harness::notQuick(r), "");
    }
    if (!c.opensNode) {
        EXPECT_FALSE(r.nodeOpened) << "the run opened the node";
    }
}

} // namespace cases
