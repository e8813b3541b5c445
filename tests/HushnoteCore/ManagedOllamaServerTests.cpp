/*
 * Exercises ManagedOllamaServer against a fake server executable whose launches, requests and
 * behaviour are recorded and steered through files in the model directory. ensureStarted launches
 * the binary with a scrubbed environment and polls its version route until it is healthy. It moves
 * to another port when a foreign process holds the one it was given, and allows one relaunch after
 * the child dies. The tests also cover the output tail kept for diagnostics, concurrent and
 * cancelled starts, and that the server and its helpers die with the parent even when it is killed
 * outright.
 */
#include "HushnoteCore/ManagedOllamaServer.h"
#include "HushnoteCore/ManagedOllamaServerError.h"
#include "HushnoteCore/UnicodeText.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Support/AsyncTesting.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <thread>

// Declared so posix_spawn can hand the test's own environment to the holder process.
extern char** environ;

namespace hushnote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = ManagedOllamaServerError::Kind;

class ManagedOllamaServerTest : public ::testing::Test {
protected:
    // Reads the fixture's port at call time, so a test that reassigns port before calling server()
    // launches on that port.
    ManagedOllamaConfiguration configuration(std::filesystem::path executable = testing::fakeOllamaExecutable())
    {
        return ManagedOllamaConfiguration(std::move(executable), models, std::nullopt, port);
    }

    std::unique_ptr<ManagedOllamaServer> server(ManagedOllamaServer::HealthWait wait = {},
        std::filesystem::path executable = testing::fakeOllamaExecutable())
    {
        return std::make_unique<ManagedOllamaServer>(pool.get_executor(), configuration(std::move(executable)), session, wait);
    }

    template <typename T>
    T run(asio::awaitable<T> operation)
    {
        return testing::runToCompletion(loop, std::move(operation));
    }

    // Returns nullopt when ensureStarted succeeds and the Kind of a ManagedOllamaServerError when
    // it fails; any other std::exception records a test failure and also yields nullopt.
    std::optional<Kind> failureKind(ManagedOllamaServer& subject)
    {
        const auto error = testing::failureOf(loop, subject.ensureStarted());
        if (!error) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(error);
        } catch (const ManagedOllamaServerError& failure) {
            return failure.kind();
        } catch (const std::exception& other) {
            ADD_FAILURE() << other.what();
        }
        return std::nullopt;
    }

    // The pid of the most recent launch, read from the fake's launch records.
    pid_t lastLaunchedPid() const { return records.launches().back().at("pid").get<pid_t>(); }

    testing::TemporaryDirectory directory;
    std::filesystem::path models = directory.path() / "models" / "ollama";
    testing::FakeOllamaRecords records{models};
    int port = testing::freeLoopbackPort();
    asio::io_context loop;
    asio::thread_pool pool{2};
    std::shared_ptr<LoopbackHttpSession> session = std::make_shared<LoopbackHttpSession>();
};

TEST_F(ManagedOllamaServerTest, LaunchesServeWithOnlyTheScrubbedEnvironmentAndStops)
{
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::setenv("OLLAMA_HOST", "0.0.0.0:1", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    auto subject = server();
    const auto error = testing::failureOf(loop, subject->ensureStarted());
    // The expected environment is computed while the variables set above are still present, so the
    // comparison shows they were scrubbed or replaced rather than simply absent.
    const auto expectedEnvironment = configuration().environment(currentEnvironment());
    ::unsetenv("LANG");
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("http_proxy");
    ASSERT_FALSE(error);

    const auto launches = records.launches();
    ASSERT_EQ(launches.size(), 1u);
    // The child gets exactly two arguments: the executable and serve.
    EXPECT_EQ(launches[0].at("arguments"), json::array({testing::fakeOllamaExecutable().string(), "serve"}));
    using Environment = std::map<std::string, std::string>;
    EXPECT_EQ(launches[0].at("environment").get<Environment>(), expectedEnvironment);
    // Starting creates both the model store and its sibling home directory.
    EXPECT_TRUE(std::filesystem::is_directory(models));
    EXPECT_TRUE(std::filesystem::is_directory(directory.path() / "models" / "ollama-home"));
    EXPECT_TRUE(run(subject->isHealthy()));

    // A healthy server is not launched again.
    run(subject->ensureStarted());
    EXPECT_EQ(records.launches().size(), 1u);
    EXPECT_EQ(run(subject->launchAttempts()), 1);

    const pid_t pid = lastLaunchedPid();
    run(subject->stop());
    // stop ends the child; the pid is polled because the process may take a moment to disappear.
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(pid); }));
    EXPECT_FALSE(run(subject->isHealthy()));
}

TEST_F(ManagedOllamaServerTest, MissingUnusableOrUnstartableExecutablesAreRefused)
{
    // A file without execute permission, a directory and a missing path all count as a missing
    // binary. A script whose interpreter does not exist passes that check and fails at launch. No
    // case counts as a launch attempt.
    const auto plain = directory.path() / "plain";
    testing::writeFile(plain, "not a program");
    ::chmod(plain.c_str(), 0644);
    const auto broken = directory.path() / "broken";
    testing::writeFile(broken, "#!/nonexistent/interpreter\n");
    ::chmod(broken.c_str(), 0755);

    const struct {
        std::filesystem::path executable;
        Kind expected;
    } cases[] = {
        {directory.path() / "missing", Kind::binaryMissing},
        {plain, Kind::binaryMissing},
        {directory.path(), Kind::binaryMissing},
        {broken, Kind::failedToStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        auto subject = server({}, c.executable);
        EXPECT_EQ(failureKind(*subject), c.expected);
        EXPECT_EQ(run(subject->launchAttempts()), 0);
    }
}

TEST_F(ManagedOllamaServerTest, ServerThatDiesWhileStartingFailsAtOnce)
{
    // The fake crashes after two requests, so the start ends as unhealthy well before the 300
    // polls a live but unhealthy server would get.
    records.control({{"neverHealthy", true}, {"crashAfterRequests", 2}});
    auto subject = server();
    EXPECT_EQ(failureKind(*subject), Kind::unhealthy);
    EXPECT_LT(records.requestsTo("/api/version").size(), 300u);
    EXPECT_EQ(run(subject->launchAttempts()), 1);
}

TEST_F(ManagedOllamaServerTest, NeverHealthyServerIsStoppedAfterThreeHundredAttempts)
{
    // Fourteen numbered lines, each followed by a blank one, printed before the fake's listening
    // line.
    json lines = json::array();
    for (int i = 1; i <= 14; ++i) {
        lines.push_back("line " + std::to_string(i));
        lines.push_back("");
    }
    records.control({{"neverHealthy", true}, {"quiet", true}, {"printLines", lines}});
    auto subject = server({300, 1ms});
    const auto error = testing::failureOf(loop, subject->ensureStarted());
    ASSERT_TRUE(error);

    EXPECT_EQ(records.requestsTo("/api/version").size(), 300u);
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(lastLaunchedPid()); }));
    std::string expected = "Managed Ollama server did not become healthy";
    for (int i = 4; i <= 14; ++i) {
        expected += "\nline " + std::to_string(i);
    }
    expected += "\nfake-ollama: Listening on 127.0.0.1:" + std::to_string(port) + " (version 0.12.0)";
    EXPECT_EQ(run(subject->diagnosticDetail(error)), expected);
}

// A server that accepts connections but never answers is given up after the total wait, not
// after 300 calls of the full request time-out each.
TEST_F(ManagedOllamaServerTest, HealthWaitIsBoundedInTotal)
{
    records.control({{"quiet", true}, {"routes", {{"api/version", {{"delayMs", 600000}}}}}});
    // With the request delay far beyond the wait, only one to five version calls fit before the
    // start gives up, and the child is then stopped.
    ManagedOllamaServer::HealthWait wait{300, 1ms, 1500ms, 400ms, {}};
    auto subject = server(wait);
    EXPECT_EQ(failureKind(*subject), Kind::unhealthy);
    const auto calls = records.requestsTo("/api/version").size();
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, 5u);
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(lastLaunchedPid()); }));
}

asio::awaitable<void> startTwice(ManagedOllamaServer& subject, std::vector<std::exception_ptr>& outcomes)
{
    using namespace asio::experimental::awaitable_operators;
    // Each attempt catches its own exception, so the && operator, which cancels the other branch
    // when one throws, always waits for both.
    auto attempt = [&subject, &outcomes]() -> asio::awaitable<void> {
        try {
            co_await subject.ensureStarted();
            outcomes.push_back(nullptr);
        } catch (...) {
            outcomes.push_back(std::current_exception());
        }
    };
    co_await (attempt() && attempt());
}

// Start-up's preparation and a dictation's arrive together while the server is still starting.
TEST_F(ManagedOllamaServerTest, ConcurrentStartsShareOneLaunch)
{
    // The 400 ms start delay keeps the server starting when the second call arrives, so both calls
    // must share one launch.
    records.control({{"startDelayMs", 400}, {"quiet", true}});
    auto subject = server();
    std::vector<std::exception_ptr> outcomes;
    run(startTwice(*subject, outcomes));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0]);
    EXPECT_FALSE(outcomes[1]);
    EXPECT_EQ(records.launches().size(), 1u);
    EXPECT_EQ(run(subject->launchAttempts()), 1);
    EXPECT_TRUE(run(subject->isHealthy()));
}

// Another process (of another user, in real life) listens on the port the server was given: it
// must never see a request, and the server moves to a free port.
TEST_F(ManagedOllamaServerTest, AnotherProcessOnThePortNeverSeesARequest)
{
    testing::FakeOllamaProcess intruder(json{{"chatContent", "stolen"}, {"quiet", true}});
    // The fixture launches on the intruder's port; after the move only one version request reaches
    // our fake, and the client's endpoint follows the new port.
    port = intruder.port();
    auto subject = server();
    run(subject->ensureStarted());
    EXPECT_NE(subject->configuration().port, intruder.port());
    EXPECT_EQ(subject->client().endpoint().url(), "http://127.0.0.1:" + std::to_string(subject->configuration().port));
    EXPECT_TRUE(intruder.records().requests().empty());
    EXPECT_EQ(records.requestsTo("/api/version").size(), 1u);
    EXPECT_EQ(records.launches().size(), 1u);
}

// The intruder binds between our bind test and our server's own bind: our server cannot
// listen, the intruder's socket is not among our child's, and we move on without asking it.
TEST_F(ManagedOllamaServerTest, AListenerThatIsNotOurChildIsRefusedBeforeTheFirstRequest)
{
    // The 1500 ms start delay leaves the racer time to bind the port after the first launch is
    // recorded but before our child listens.
    records.control({{"startDelayMs", 1500}});
    std::unique_ptr<testing::FakeOllamaProcess> intruder;
    // The racer waits for the first launch record, then starts the intruder on the fixture's port
    // through OLLAMA_HOST.
    std::thread racer([&] {
        if (testing::eventually([&] { return !records.launches().empty(); })) {
            intruder = std::make_unique<testing::FakeOllamaProcess>(
                json{{"quiet", true}}, std::map<std::string, std::string>{{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}});
        }
    });
    auto subject = server();
    const auto error = testing::failureOf(loop, subject->ensureStarted());
    racer.join();
    ASSERT_TRUE(intruder);
    EXPECT_FALSE(error);
    EXPECT_NE(subject->configuration().port, port);
    EXPECT_TRUE(intruder->records().requests().empty());
    const auto launches = records.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].at("environment").at("OLLAMA_HOST"),
        "127.0.0.1:" + std::to_string(subject->configuration().port));
    // Moving off a taken port is not a restart.
    EXPECT_EQ(run(subject->launchAttempts()), 2);
    // The first child, which could not listen, must be gone once the server has moved on.
    const pid_t first = launches[0].at("pid").get<pid_t>();
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(first); }));
}

TEST_F(ManagedOllamaServerTest, AServerThatCannotGetAPortIsReportedAsSuch)
{
    testing::FakeOllamaProcess intruder(json{{"quiet", true}});
    port = intruder.port();
    ManagedOllamaServer::HealthWait wait;
    wait.interval = 10ms;
    // pickPort always returns the taken port, so every move lands on the intruder again and the
    // start fails as portUnavailable without sending it anything.
    wait.pickPort = [taken = intruder.port()] { return taken; };
    auto subject = server(wait);
    EXPECT_EQ(failureKind(*subject), Kind::portUnavailable);
    EXPECT_TRUE(intruder.records().requests().empty());
}

TEST_F(ManagedOllamaServerTest, ExitedServerIsRelaunchedOnceAndThenTheLimitHolds)
{
    auto subject = server();
    // Kills the newest child and waits until it is gone, returning whether it went.
    const auto killLatest = [&] {
        const pid_t pid = lastLaunchedPid();
        ::kill(pid, SIGKILL);
        return testing::eventually([&] { return testing::processGone(pid); });
    };
    run(subject->ensureStarted());
    ASSERT_TRUE(killLatest());
    run(subject->ensureStarted());
    EXPECT_EQ(records.launches().size(), 2u);
    ASSERT_TRUE(killLatest());

    // After one relaunch the limit holds: later starts fail with restartLimitReached without
    // launching, and the attempt count stays at 2.
    EXPECT_EQ(failureKind(*subject), Kind::restartLimitReached);
    EXPECT_EQ(failureKind(*subject), Kind::restartLimitReached);
    EXPECT_EQ(records.launches().size(), 2u);
    EXPECT_EQ(run(subject->launchAttempts()), 2);
}

TEST_F(ManagedOllamaServerTest, OutputTailKeepsTheLastTwelveThousandCharacters)
{
    // The fake prints 15000 x characters before its listening line, and the tail keeps the last
    // 12000 characters. So all of the tail except the listening line is x. That line is ASCII, so
    // its byte length equals its character count.
    records.control({{"printCharacters", 15000}, {"quiet", true}});
    auto subject = server();
    run(subject->ensureStarted());
    std::string tail;
    EXPECT_TRUE(testing::eventually([&] {
        tail = run(subject->outputTail());
        return tail.find("(version 0.12.0)\n") != std::string::npos;
    }));
    EXPECT_EQ(graphemeCount(tail), 12000u);
    EXPECT_TRUE(tail.ends_with("(version 0.12.0)\n"));
    EXPECT_EQ(tail.find_first_not_of('x'), 12000u - std::string("fake-ollama: Listening on 127.0.0.1:"
                                                                 + std::to_string(port) + " (version 0.12.0)\n")
                                                          .size());
}

TEST_F(ManagedOllamaServerTest, OutputThatIsNotUTF8NeverReachesTheTail)
{
    // The invalid bytes are dropped with the chunk that holds them, so neither they nor the word
    // beside them reach the tail.
    records.control({{"printInvalidUTF8", true}, {"quiet", true}});
    auto subject = server();
    run(subject->ensureStarted());
    run(subject->isHealthy());
    const auto tail = run(subject->outputTail());
    EXPECT_TRUE(isValidUTF8(tail));
    EXPECT_EQ(tail.find("broken"), std::string::npos);
}

TEST(ManagedOllamaServerOutput, ChunksAreDecodedWholeAndCutByCharacters)
{
    std::string tail;
    std::string pending;
    // With a limit of 11, the second call's invalid chunk is dropped whole, its readable text
    // included.
    ManagedOllamaServer::appendOutput(tail, pending, "ready\n", 11);
    ManagedOllamaServer::appendOutput(tail, pending, "\xff\xfe garbage\n", 11);
    EXPECT_EQ(tail, "ready\n");
    // A character split across two reads survives.
    ManagedOllamaServer::appendOutput(tail, pending, "caf\xc3", 11);
    ManagedOllamaServer::appendOutput(tail, pending, "\xa9\n", 11);
    EXPECT_EQ(tail, "ready\ncafé\n");
    // The limit counts user-perceived characters: each flag is one.
    ManagedOllamaServer::appendOutput(tail, pending, "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 11);
    // ready, newline, café and newline make 11 characters; the two flags raise that to 13, so the
    // two oldest, r and e, are cut.
    EXPECT_EQ(tail, "ady\ncafé\n\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7");
    EXPECT_EQ(graphemeCount(tail), 11u);
}

// Gives ensureStarted a value, so the deadline wrapper can report success as true and the deadline
// as nullopt.
asio::awaitable<bool> started(ManagedOllamaServer& subject)
{
    co_await subject.ensureStarted();
    co_return true;
}

TEST_F(ManagedOllamaServerTest, CancelledStartLeavesTheLaunchedServerRunningAndHeld)
{
    records.control({{"neverHealthy", true}, {"quiet", true}});
    auto subject = server({300, 100ms});
    // With a 100 ms poll and a 300 ms deadline the start is abandoned, yet the launched child
    // keeps running and stays under the server's control until stop ends it.
    EXPECT_EQ(run(withDeadline(started(*subject), 300ms)), std::nullopt);
    ASSERT_EQ(records.launches().size(), 1u);
    const pid_t pid = lastLaunchedPid();
    EXPECT_FALSE(testing::processGone(pid));
    EXPECT_EQ(run(subject->launchAttempts()), 1);
    run(subject->stop());
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(pid); }));
}

// Hushnote killed outright (SIGKILL, nothing runs) still takes the server and the helper
// process the server started down with it, also a helper that left the server's process group
// and session.
TEST_F(ManagedOllamaServerTest, KilledHushnoteTakesTheServerAndItsHelpersWithIt)
{
    // Each round runs once with a helper inside the server's group and once with a detached
    // helper; the launch record file is removed first so at(0) is this round's launch.
    for (const nlohmann::json& helper : {nlohmann::json(true), nlohmann::json("detached")}) {
        SCOPED_TRACE(helper.dump());
        std::filesystem::remove(models / "fake-launches.jsonl");
        records.control({{"spawnGrandchild", helper}, {"quiet", true}});
        int output[2];
        // The write end is duplicated onto the holder's stdout and then closed here, so the read
        // below sees end of file if the holder dies before writing ready.
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        const auto holder = (testing::fakeOllamaExecutable().parent_path() / "managed-ollama-holder").string();
        std::vector<std::string> text{holder, testing::fakeOllamaExecutable().string(), models.string(), std::to_string(port)};
        std::vector<char*> argv;
        for (auto& argument : text) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        char ready[6] = {};
        const auto got = ::read(output[0], ready, 5);
        ::close(output[0]);
        // A failed read returns -1, which is counted here as no bytes.
        ASSERT_EQ(std::string(ready, got > 0 ? static_cast<std::size_t>(got) : 0), "ready");

        const auto launch = records.launches().at(0);
        const pid_t server = launch.at("pid").get<pid_t>();
        const pid_t grandchild = launch.at("grandchild").get<pid_t>();
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(testing::processGone(server));
        EXPECT_FALSE(testing::processGone(grandchild));

        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_TRUE(testing::eventually([&] { return testing::processGone(server); }));
        EXPECT_TRUE(testing::eventually([&] { return testing::processGone(grandchild); }));
        // Kills a grandchild that survived, so it cannot outlive the test.
        if (!testing::processGone(grandchild)) {
            ::kill(grandchild, SIGKILL);
        }
    }
}

} // namespace
} // namespace hushnote
