/*
 * Tests the single-instance guard. claim() on a lock file and a socket path either yields an
 * instance or reports that another runs or that the folder is unusable. The instance answers
 * activateRunning() through a callback that runs on an asio loop once listen() has been called.
 * InstanceFolder gives each test a private folder, the two paths, that loop and a count of
 * activations. The tests cover a second start asking the first for its window, a lock left behind
 * by a killed process, and a folder that other users could write.
 */
#include "HushnoteApp/Platform/SingleInstance.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TestProcess.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

struct InstanceFolder {
    InstanceFolder()
    {
        // Owner-only permissions: the last test shows that a folder others can write yields
        // Outcome::unavailable.
        fs::permissions(directory.path(), fs::perms::owner_all);
    }

    // The later start blocks for the answer, which the instance gives from its own thread.
    bool activate(std::chrono::milliseconds timeout = 5s)
    {
        // Paths is copied into the lambda, so the background thread never reads the struct while
        // the test thread drives the loop.
        auto asked = std::async(std::launch::async, [paths = paths, timeout] {
            return SingleInstance::activateRunning(paths, timeout);
        });
        // Polls the future every millisecond and runs the loop in between. restart() is needed
        // because run_for() leaves the context stopped when it runs out of work, and later runs
        // would then return at once.
        while (asked.wait_for(1ms) != std::future_status::ready) {
            loop.restart();
            loop.run_for(1ms);
        }
        return asked.get();
    }

    testing::TemporaryDirectory directory;
    // Lock file first, then socket, matching the lockFile and socket fields that the tests read.
    SingleInstance::Paths paths{directory.path() / "hushnote.lock", directory.path() / "hushnote-instance.socket"};
    asio::io_context loop;
    // Raised by the listen() callbacks; the tests wait on it with runLoopUntil().
    int activations = 0;
};

TEST(SingleInstance, ASecondStartFindsTheFirstAndAsksItForItsWindow)
{
    InstanceFolder folder;
    auto first = SingleInstance::claim(folder.paths);
    ASSERT_EQ(first.outcome, Outcome::first);
    ASSERT_TRUE(first.instance);

    // Asked before the instance listens (it is still starting): answered once it does.
    auto early = std::async(std::launch::async, [&] { return SingleInstance::activateRunning(folder.paths, 5s); });
    // Gives the early request time to start before listen(), so the asking side must wait for a
    // listener rather than find one ready.
    std::this_thread::sleep_for(50ms);
    first.instance->listen(folder.loop.get_executor(), [&] { ++folder.activations; });
    // The callback only runs while the loop is driven, so the loop is run until the early request
    // has been counted.
    ASSERT_TRUE(testing::runLoopUntil(folder.loop, [&] { return folder.activations == 1; }));
    EXPECT_TRUE(early.get());

    // The first claim is still alive and holds the lock, so this one must get no instance.
    auto second = SingleInstance::claim(folder.paths);
    EXPECT_EQ(second.outcome, Outcome::anotherRuns);
    EXPECT_FALSE(second.instance);
    EXPECT_TRUE(folder.activate());
    // activate() returned true, but the callback may still be queued, hence the wait for a count
    // of two.
    ASSERT_TRUE(testing::runLoopUntil(folder.loop, [&] { return folder.activations == 2; }));

    // Once it ends, the next start is the instance.
    first.instance.reset();
    // The short timeout keeps the failing case fast. Resetting the instance leaves no listener, so
    // activateRunning() gives up and returns false.
    EXPECT_FALSE(folder.activate(200ms)) << "nobody answers any more";
    // The lock is free again after the reset, so a new claim wins.
    auto next = SingleInstance::claim(folder.paths);
    EXPECT_EQ(next.outcome, Outcome::first);
}

TEST(SingleInstance, TheLockOfAProcessThatDiedIsTakenOver)
{
    InstanceFolder folder;
    // Another process holds the lock, as a running Hushnote would...
    testing::TestProcess holder(testing::TestProcess::Options{{"sh", "-c",
                                                                 "exec 9>\"$0\" && flock --exclusive 9 && echo locked && exec sleep 60",
                                                                 folder.paths.lockFile.string()},
        {}, {}, true, false});
    // Waits until the shell really holds the flock before claiming, or the claim could win by
    // racing it.
    ASSERT_EQ(holder.readLine(20s), "locked");
    EXPECT_EQ(SingleInstance::claim(folder.paths).outcome, Outcome::anotherRuns);
    // ...and dies without cleaning up: its lock file and a socket file stay behind.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The socket is bound but never listened on; closing it leaves only the file on disk.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, folder.paths.socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    // SIGKILL gives the holder no chance to remove its files, and the kernel drops its flock.
    holder.terminate(SIGKILL, 20s);
    ASSERT_TRUE(fs::exists(folder.paths.lockFile));

    auto claim = SingleInstance::claim(folder.paths);
    ASSERT_EQ(claim.outcome, Outcome::first);
    // The winning claim writes its own pid and a newline into the lock file.
    EXPECT_EQ(testing::readFile(folder.paths.lockFile), std::to_string(::getpid()) + "\n");
    claim.instance->listen(folder.loop.get_executor(), [&] { ++folder.activations; });
    // A connection succeeds only if claim or listen replaced the dead socket file with a live one.
    EXPECT_TRUE(folder.activate()) << "the stale socket file was replaced";
    EXPECT_TRUE(testing::runLoopUntil(folder.loop, [&] { return folder.activations == 1; }));
}

TEST(SingleInstance, AFolderOtherUsersCouldWriteIsNotTrusted)
{
    testing::TemporaryDirectory directory;
    const auto shared = directory.path() / "shared";
    fs::create_directories(shared);
    // perms::all gives group and others write access too.
    fs::permissions(shared, fs::perms::all);
    const auto claim = SingleInstance::claim({shared / "hushnote.lock", shared / "hushnote-instance.socket"});
    EXPECT_EQ(claim.outcome, Outcome::unavailable);
    // Refusing the folder also means the lock file is never created in it.
    EXPECT_FALSE(fs::exists(shared / "hushnote.lock"));
}

} // namespace
} // namespace hushnote
