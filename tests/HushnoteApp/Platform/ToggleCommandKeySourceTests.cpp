/*
 * Tests the toggle command source. Each accepted command on a Unix socket becomes the next edge:
 * first pressed, then released. ToggleHarness puts one source, bound to a private socket path,
 * into a FunctionKeyMonitor and records the edges the monitor reports. send() runs the blocking
 * client on another thread, and the tests then drive the loop until the expected edges arrive. The
 * cases cover toggling and resetting, refusing a second listener, replacing a stale socket file,
 * and ignoring a client that sends the wrong text.
 */
#include "HushnoteApp/Platform/KeySourceError.h"
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/TemporaryDirectory.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using Result = ToggleCommandKeySource::SendResult;

struct ToggleHarness {
    ToggleHarness()
    {
        // The monitor takes ownership; the source posts to the harness loop and listens on the
        // harness socket path.
        auto owned = std::make_unique<ToggleCommandKeySource>(loop.get_executor(), socket);
        monitor.addSource(std::move(owned));
        // Edges arrive on the loop, so they are only recorded while the tests run it.
        monitor.onEdge = [this](FunctionKeyEdge edge) { edges.push_back(edge); };
        // A start failure is turned into a test failure instead of being silently dropped.
        monitor.onSourceFailure = [](std::exception_ptr) { ADD_FAILURE() << "the toggle source did not start"; };
    }

    // The command blocks for the answer, which the source gives from its own thread.
    Result send()
    {
        auto sent = std::async(std::launch::async, [path = socket] { return ToggleCommandKeySource::send(path); });
        // Completes without the loop running, since the answer comes from the source's own thread.
        // The edge it causes, though, is posted to the loop.
        const auto result = sent.get();
        // A short run that may already deliver the edge; tests still wait with runLoopUntil() so
        // they do not depend on it.
        loop.run_for(std::chrono::milliseconds(1));
        return result;
    }

    testing::TemporaryDirectory directory;
    fs::path socket = directory.path() / "hushnote-toggle.socket";
    asio::io_context loop;
    FunctionKeyMonitor monitor;
    std::vector<FunctionKeyEdge> edges;
};

TEST(ToggleCommandKeySource, TwoCommandsGiveOneDownAndOneUp)
{
    ToggleHarness h;
    // Before start() nothing is bound at the path, so the client reports noInstance rather than
    // failing.
    EXPECT_EQ(ToggleCommandKeySource::send(h.socket), Result::noInstance) << "nothing listens yet";
    h.monitor.start();
    EXPECT_EQ(h.send(), Result::delivered);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.edges.size() == 1; }));
    EXPECT_EQ(h.send(), Result::delivered);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.edges.size() == 2; }));
    EXPECT_EQ(h.edges, (std::vector<FunctionKeyEdge>{FunctionKeyEdge::pressed, FunctionKeyEdge::released}));

    // After a dictation the coordinator forgets the hold; the next command starts anew.
    EXPECT_EQ(h.send(), Result::delivered);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.edges.size() == 3; }));
    // After three sends the edges are pressed, released, pressed. The reset makes the fourth send
    // a press again instead of a release.
    h.monitor.resetEdgeTracker();
    EXPECT_EQ(h.send(), Result::delivered);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return h.edges.size() == 4; }));
    EXPECT_EQ(h.edges.back(), FunctionKeyEdge::pressed);

    h.monitor.stop();
    // stop() removes the socket file, and a later send() then finds no instance.
    EXPECT_FALSE(fs::exists(h.socket)) << "the socket goes with the listener";
    EXPECT_EQ(ToggleCommandKeySource::send(h.socket), Result::noInstance);
}

TEST(ToggleCommandKeySource, OneInstanceListensAndACrashedOnesSocketIsReplaced)
{
    ToggleHarness h;
    h.monitor.start();
    // A source of its own, not owned by the monitor, started directly to see whether it is
    // refused.
    ToggleCommandKeySource second(h.loop.get_executor(), h.socket);
    try {
        second.start(KeyReports{});
        ADD_FAILURE() << "two instances listen on one socket";
    } catch (const KeySourceError& error) {
        EXPECT_EQ(error.kind(), KeySourceError::Kind::toggleUnavailable);
    }
    // The refused second source must not have disturbed the first one's socket.
    EXPECT_EQ(h.send(), Result::delivered) << "the first instance still answers";
    h.monitor.stop();

    // A socket file nobody listens on, as a crash leaves it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, h.socket.c_str());
    // bind() creates the socket file; close() leaves it behind with nobody listening.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(fs::exists(h.socket));
    // Starting again must replace the leftover file, or the next send would fail.
    h.monitor.start();
    EXPECT_EQ(h.send(), Result::delivered);
}

TEST(ToggleCommandKeySource, AClientThatSaysSomethingElseTogglesNothing)
{
    ToggleHarness h;
    h.monitor.start();
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, h.socket.c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // "press" is not the command the source accepts.
    ASSERT_EQ(::write(client, "press\n", 6), 6);
    char answer[8];
    // A read of zero means the source closed the connection without writing anything back.
    EXPECT_EQ(::read(client, answer, sizeof answer), 0) << "refused without an answer";
    ::close(client);
    // A proper command afterwards shows the source still listens.
    EXPECT_EQ(h.send(), Result::delivered);
    ASSERT_TRUE(testing::runLoopUntil(h.loop, [&] { return !h.edges.empty(); }));
    // Exactly one pressed edge proves the wrong message toggled nothing.
    EXPECT_EQ(h.edges, std::vector<FunctionKeyEdge>{FunctionKeyEdge::pressed});
}

} // namespace
} // namespace hushnote
