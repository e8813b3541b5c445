/*
 * Starts a fake server in its own process group and checks that LoopbackPort finds the one socket
 * listening on its port. It must attribute that socket to the server's group rather than the
 * test's own, and report a free port as having no listener.
 */
#include "HushnoteCore/LoopbackPort.h"
#include "tests/Fakes/FakeOllamaProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace hushnote {
namespace {

using Listener = LoopbackPort::Listener;

TEST(LoopbackPort, TellsWhoseSocketListensOnAPort)
{
    testing::FakeOllamaProcess server(nlohmann::json{{"quiet", true}});
    const pid_t serverPid = server.records().launches().at(0).at("pid").get<pid_t>();
    // The checks need the server in a group distinct from the test's, or ours and foreign could
    // not be told apart.
    const pid_t serverGroup = ::getpgid(serverPid);
    ASSERT_GT(serverGroup, 0);
    ASSERT_NE(serverGroup, ::getpgrp());

    EXPECT_FALSE(LoopbackPort::isFree(server.port()));
    EXPECT_EQ(LoopbackPort::listener(server.port(), serverGroup), Listener::ours);
    EXPECT_EQ(LoopbackPort::listener(server.port(), ::getpgrp()), Listener::foreign);
    ASSERT_EQ(LoopbackPort::listeningInodes(server.port()).size(), 1u);
    EXPECT_TRUE(LoopbackPort::socketInodes(serverGroup).contains(*LoopbackPort::listeningInodes(server.port()).begin()));

    const int free = testing::freeLoopbackPort();
    EXPECT_TRUE(LoopbackPort::isFree(free));
    EXPECT_EQ(LoopbackPort::listener(free, serverGroup), Listener::none);
}

} // namespace
} // namespace hushnote
