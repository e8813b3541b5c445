/*
 * Runs ManagedOllamaCleanupProvider against a fake server executable whose behaviour the test
 * steers through records kept in the model directory. The provider wraps a ManagedOllamaServer
 * that the fixture also holds, so tests can read the port and URL the server actually settled on.
 * Failures reach the provider's snapshot as status and detail. Through CleanupOrchestrator, each
 * bad answer or transport error becomes one failure record while the text falls back to the
 * normalised transcript.
 */
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/ManagedOllamaCleanupProvider.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Support/AsyncTesting.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace hushnote {
namespace {

using nlohmann::json;
using Status = CleanupRuntimeSnapshot::Status;

class ManagedOllamaCleanupProviderTest : public ::testing::Test {
protected:
    // Each call replaces the fixture's server, sharing the pool and HTTP session; the port
    // defaults to a free loopback port picked when the call is made.
    std::shared_ptr<ManagedOllamaCleanupProvider> provider(
        std::filesystem::path executable = testing::fakeOllamaExecutable(), int port = testing::freeLoopbackPort())
    {
        server = std::make_shared<ManagedOllamaServer>(pool.get_executor(),
            ManagedOllamaConfiguration(std::move(executable), models, std::nullopt, port), session);
        return std::make_shared<ManagedOllamaCleanupProvider>(pool.get_executor(), server, "gemma4:e2b");
    }

    template <typename T>
    T run(asio::awaitable<T> operation)
    {
        return testing::runToCompletion(loop, std::move(operation));
    }

    // Declaration order matters: models is built from directory, and records reads and writes the
    // fake's files under models.
    testing::TemporaryDirectory directory;
    std::filesystem::path models = directory.path() / "models" / "ollama";
    testing::FakeOllamaRecords records{models};
    asio::io_context loop;
    asio::thread_pool pool{2};
    std::shared_ptr<LoopbackHttpSession> session = std::make_shared<LoopbackHttpSession>();
    std::shared_ptr<ManagedOllamaServer> server;
};

TEST_F(ManagedOllamaCleanupProviderTest, MissingExecutableShowsExactlyItsMessage)
{
    auto subject = provider(directory.path() / "no-such-ollama");
    const std::string endpoint = server->configuration().baseURL();
    // Before prepare, the missing binary shows as unavailable with no detail; after the failed
    // prepare, the status is failed and the detail is exactly the error's description with nothing
    // appended.
    EXPECT_EQ(run(subject->snapshot()),
        (CleanupRuntimeSnapshot{"managed-ollama", endpoint, "gemma4:e2b", std::nullopt, Status::unavailable, std::nullopt}));
    EXPECT_TRUE(testing::failureOf(loop, subject->prepare()));
    EXPECT_EQ(run(subject->snapshot()), (CleanupRuntimeSnapshot{"managed-ollama", endpoint, "gemma4:e2b", std::nullopt,
                                            Status::failed, "Bundled Ollama server binary is missing"}));
}

TEST_F(ManagedOllamaCleanupProviderTest, FailedStartCarriesTheServerOutput)
{
    // The fake never turns healthy and crashes after one request, printing two lines first; the
    // detail must start with the error description followed by those lines in order.
    records.control({{"neverHealthy", true}, {"crashAfterRequests", 1}, {"quiet", true},
        {"printLines", {"runner: no usable GPU", "runner: falling back"}}});
    auto subject = provider();
    EXPECT_TRUE(testing::failureOf(loop, subject->prepare()));
    const auto snapshot = run(subject->snapshot());
    EXPECT_EQ(snapshot.status, Status::failed);
    EXPECT_EQ(snapshot.version, std::nullopt);
    ASSERT_TRUE(snapshot.detail);
    EXPECT_TRUE(snapshot.detail->starts_with(
        "Managed Ollama server did not become healthy\nrunner: no usable GPU\nrunner: falling back"))
        << *snapshot.detail;
}

// The server moved off a port another process held; the provider talks to where it went.
TEST_F(ManagedOllamaCleanupProviderTest, FollowsTheServerToItsNewPort)
{
    testing::FakeOllamaProcess intruder(json{{"chatContent", "Stolen."}, {"quiet", true}});
    records.install("gemma4:e2b");
    // The provider is given the intruder's port, yet the answer comes from the managed fake and
    // the intruder sees no request, since the server moved and the provider takes its endpoint
    // from the server.
    auto subject = provider(testing::fakeOllamaExecutable(), intruder.port());
    CleanupOrchestrator orchestrator(pool.get_executor(), {subject}, CleanupGuard(1.75, 0.35, 0.7));
    const auto result = run(orchestrator.clean("ship it today", CleanupPrompt::v3()));
    EXPECT_EQ(result.text, "Ship it today.");
    EXPECT_FALSE(result.usedRawFallback);
    const auto snapshot = run(subject->snapshot());
    EXPECT_EQ(snapshot.endpoint, server->configuration().baseURL());
    EXPECT_NE(server->configuration().port, intruder.port());
    EXPECT_TRUE(intruder.records().requests().empty());
}

TEST_F(ManagedOllamaCleanupProviderTest, OrchestratedCleanUpAcceptsGoodAnswersAndRecordsEveryBadOne)
{
    auto subject = provider();
    CleanupOrchestrator orchestrator(pool.get_executor(), {subject}, CleanupGuard(1.75, 0.35, 0.7));
    // Start-up's warm-up downloads and loads the model.
    EXPECT_EQ(run(orchestrator.prepareFirstAvailable())->detail, "Model was preloaded for fast cleanup");

    const auto good = run(orchestrator.clean("ship it today", CleanupPrompt::v3()));
    EXPECT_EQ(good, (CleanupResult{"Ship it today.", "managed-ollama", false, std::nullopt, {}}));
    // After a clean, the snapshot detail changes from the preloading message to the loaded one.
    EXPECT_EQ(run(subject->snapshot()).detail, "Model is loaded");

    // The double space shows that the fallback text is normalised, since the check inside the loop
    // expects a single space.
    const std::string transcript = "meet  at 10:30 today with the whole team";
    // Each case reconfigures the same running fake, so every call goes to the one server launched
    // above. Guard rejections carry the codes listed, from 0 for the rewritten time to 6 for
    // appended chatter, while the HTTP error and the redirect share the client's code 0.
    const struct {
        const char* name;
        json settings;
        const char* type;
        int code;
    } cases[] = {
        {"blank answer", {{"chatContent", " \n \n"}}, "HushnoteCore.CleanupGuardFailure", 1},
        {"answer that grew", {{"chatContent", std::string(80, 'a') + " meet at 10:30 today with the whole team"}},
            "HushnoteCore.CleanupGuardFailure", 2},
        {"answer that shrank", {{"chatContent", "Meet."}}, "HushnoteCore.CleanupGuardFailure", 3},
        {"answer with other words", {{"chatContent", "Gather by half past ten, everyone, this morning."}},
            "HushnoteCore.CleanupGuardFailure", 4},
        {"answer that rewrote the time", {{"chatContent", "Meet at 10.30 today with the whole team."}},
            "HushnoteCore.CleanupGuardFailure", 0},
        {"model that appends chatter", {{"chatMode", "append"}}, "HushnoteCore.CleanupGuardFailure", 6},
        {"model that answers", {{"chatMode", "answer"}}, "HushnoteCore.CleanupGuardFailure", 4},
        {"model that translates", {{"chatMode", "translate"}}, "HushnoteCore.CleanupGuardFailure", 4},
        {"HTTP error", {{"routes", {{"api/chat", {{"status", 500}, {"body", "runner crashed"}}}}}},
            "HushnoteCore.OllamaClientError", 0},
        {"redirect", {{"routes", {{"api/chat", {{"redirect", "http://127.0.0.2:9/api/chat"}}}}}},
            "HushnoteCore.OllamaClientError", 0},
        {"invalid JSON", {{"routes", {{"api/chat", {{"invalidJson", true}}}}}}, "HushnoteCore.JSONDecodingError", 0},
        {"body that is not UTF-8", {{"routes", {{"api/chat", {{"bodyHex", "7b226d657373616765223a22ff227d"}}}}}},
            "HushnoteCore.JSONDecodingError", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.control(c.settings);
        const auto result = run(orchestrator.clean(transcript, CleanupPrompt::v3()));
        EXPECT_EQ(result.text, "meet at 10:30 today with the whole team");
        EXPECT_EQ(result.provider, "raw-whisper");
        EXPECT_TRUE(result.usedRawFallback);
        EXPECT_EQ(result.fallbackReason, "No local cleanup provider returned a safe result");
        ASSERT_EQ(result.failures.size(), 1u);
        const auto& failure = result.failures[0];
        EXPECT_EQ(failure.provider, "managed-ollama");
        EXPECT_EQ(failure.errorType, c.type);
        EXPECT_EQ(failure.errorDomain, c.type);
        EXPECT_EQ(failure.errorCode, c.code);
        EXPECT_FALSE(failure.stackTrace.empty());
    }
    // One server launch served every dictation.
    EXPECT_EQ(records.launches().size(), 1u);
}

} // namespace
} // namespace hushnote
