/*
 * Exercises OllamaCleanupProvider against a fake local Ollama process. The tests check the
 * snapshot it reports before and after prepare() and warm(), how a missing model is pulled, how
 * preparation failures are recorded, and how chat time limits make CleanupOrchestrator fall back
 * to the normalised transcript. The fixture owns one io_context on which each test runs its
 * coroutines to completion, a two-thread pool whose executor each provider and orchestrator
 * receives, and a shared loopback HTTP session. The label "ollama" given to each provider
 * reappears in its snapshots and in orchestrator failure records.
 */
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/OllamaCleanupProvider.h"
#include "HushnoteCore/OllamaClientError.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Support/AsyncTesting.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace hushnote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Status = CleanupRuntimeSnapshot::Status;

const std::string kModel = "gemma4:e2b";

class OllamaCleanupProviderTest : public ::testing::Test {
protected:
    // Builds a fresh provider for each fake so no provider state carries across cases. Default
    // timeouts apply unless a test passes its own.
    std::shared_ptr<OllamaCleanupProvider> provider(const testing::FakeOllamaProcess& fake, OllamaTimeouts timeouts = {})
    {
        return std::make_shared<OllamaCleanupProvider>(
            pool.get_executor(), OllamaClient(fake.baseURL(), session, timeouts), kModel, "ollama");
    }

    template <typename T>
    T run(asio::awaitable<T> operation)
    {
        // Drives the loop until the coroutine finishes and returns its value, so each call blocks
        // the test until the operation is done.
        return testing::runToCompletion(loop, std::move(operation));
    }

    // Lists the path of every request the fake recorded, in arrival order, so a test can check
    // exactly which endpoints a step called.
    static std::vector<std::string> paths(const testing::FakeOllamaProcess& fake)
    {
        std::vector<std::string> out;
        for (const auto& request : fake.records().requests()) {
            out.push_back(request.at("path"));
        }
        return out;
    }

    asio::io_context loop;
    asio::thread_pool pool{2};
    std::shared_ptr<LoopbackHttpSession> session = std::make_shared<LoopbackHttpSession>();
};

TEST_F(OllamaCleanupProviderTest, LoadedModelIsReadyWithoutPullOrPreload)
{
    testing::FakeOllamaProcess fake(json{{"loadedModels", {kModel}}});
    fake.records().install(kModel);
    auto subject = provider(fake);
    // Before prepare() the snapshot has no version and reports unavailable.
    EXPECT_EQ(run(subject->snapshot()),
        (CleanupRuntimeSnapshot{"ollama", fake.baseURL(), kModel, std::nullopt, Status::unavailable, std::nullopt}));

    run(subject->prepare());
    EXPECT_EQ(run(subject->snapshot()),
        (CleanupRuntimeSnapshot{"ollama", fake.baseURL(), kModel, "0.12.0", Status::ready, "Model is loaded"}));
    // The exact sequence holds no /api/pull or /api/generate, showing that an already loaded model
    // is neither pulled nor preloaded.
    EXPECT_EQ(paths(fake), (std::vector<std::string>{"/api/version", "/api/tags", "/api/tags", "/api/ps"}));
}

// Sets the flag only after warm() has returned, which is what tells watch() to stop polling.
asio::awaitable<bool> warmAndFlag(std::shared_ptr<OllamaCleanupProvider> provider, bool& done)
{
    co_await provider->warm();
    done = true;
    co_return true;
}

// Takes a snapshot every 10 ms until the flag is set, collecting them so the test can see progress
// reported while the pull runs.
asio::awaitable<std::vector<CleanupRuntimeSnapshot>> watch(std::shared_ptr<OllamaCleanupProvider> provider, const bool& done)
{
    std::vector<CleanupRuntimeSnapshot> seen;
    while (!done) {
        seen.push_back(co_await provider->snapshot());
        co_await sleepFor(10ms);
    }
    co_return seen;
}

// A dictation never waits for the download: it fails at once (and pastes the raw text) while
// the one pull goes on; start-up's warm-up waits for it and shows how far it has come.
TEST_F(OllamaCleanupProviderTest, MissingModelIsPulledInTheBackgroundOnce)
{
    // The fake is not told the model is installed, so prepare() must find it missing. The pull is
    // configured as three steps of 400 ms.
    testing::FakeOllamaProcess fake(json{{"pullSteps", 3}, {"pullStepMs", 400}});
    auto subject = provider(fake);

    // prepare() fails at once with the not-installed error, yet the snapshot taken right after
    // already shows the pull under way.
    const auto error = testing::failureOf(loop, subject->prepare());
    ASSERT_TRUE(error);
    EXPECT_EQ(describeError(error).description, "Ollama model is not installed: gemma4:e2b");
    const CleanupRuntimeSnapshot downloading{"ollama", fake.baseURL(), kModel, "0.12.0", Status::preparing,
        "Downloading local model"};
    const auto during = run(subject->snapshot());
    EXPECT_EQ(during.status, Status::preparing);
    EXPECT_EQ(during.detail, "Downloading local model");
    // A second dictation meanwhile neither waits nor starts another pull.
    EXPECT_TRUE(testing::failureOf(loop, subject->prepare()));

    bool done = false;
    // The && operator awaits both coroutines concurrently and yields both results as a tuple, so
    // snapshots are taken while warm() waits for the pull.
    const auto [warmed, seen] = run(warmAndFlag(subject, done) && watch(subject, done));
    ASSERT_TRUE(warmed);
    bool sawProgress = false;
    for (const auto& snapshot : seen) {
        // Progress counts only if some snapshot carried a download total of 3000 together with a
        // positive completed count.
        sawProgress = sawProgress || (snapshot.download && snapshot.download->total == 3000 && snapshot.download->completed > 0);
    }
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(run(subject->snapshot()), (CleanupRuntimeSnapshot{"ollama", fake.baseURL(), kModel, "0.12.0",
                                            Status::ready, "Model was preloaded for fast cleanup"}));
    // Despite two failed prepare() calls and one warm(), exactly one pull was sent, and it asked
    // for a streamed answer.
    EXPECT_EQ(fake.records().requestsTo("/api/pull").size(), 1u);
    EXPECT_EQ(json::parse(fake.records().requestsTo("/api/pull").at(0).at("body").get<std::string>()).at("stream"), true);
    const auto preload = json::parse(fake.records().requestsTo("/api/generate").at(0).at("body").get<std::string>());
    // The preload asks for the model to stay loaded with keep_alive "-1m".
    EXPECT_EQ(preload.at("keep_alive"), "-1m");
    // The warm-up reads the prompt once before the first dictation.
    EXPECT_EQ(fake.records().requestsTo("/api/chat").size(), 1u);
}

TEST_F(OllamaCleanupProviderTest, PreparationFailuresAreRecordedInTheSnapshot)
{
    // Each case pairs fake settings with the snapshot expected afterwards. A model left
    // uninstalled is driven through warm(), which pulls, while an installed one goes through
    // prepare().
    const struct {
        const char* name;
        json settings;
        bool installed;
        std::optional<std::string> version;
        Status status;
        std::string detail;
    } cases[] = {
        {"still missing after the pull (warming up)", {{"pullInstalls", false}}, false, "0.12.0", Status::failed,
            "Ollama model is not installed: gemma4:e2b"},
        {"version call failing", {{"routes", {{"api/version", {{"status", 500}, {"body", "boom"}}}}}}, true,
            std::nullopt, Status::failed, "Ollama returned HTTP 500: boom"},
        {"tags call failing", {{"routes", {{"api/tags", {{"status", 503}, {"body", "busy"}}}}}}, true, "0.12.0",
            Status::failed, "Ollama returned HTTP 503: busy"},
        {"loaded-model call failing only costs a preload", {{"routes", {{"api/ps", {{"status", 500}}}}}}, true,
            "0.12.0", Status::ready, "Model was preloaded for fast cleanup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeOllamaProcess fake(c.settings);
        if (c.installed) {
            fake.records().install(kModel);
        }
        auto subject = provider(fake);
        // An error must occur exactly when the expected status is failed. The last case shows that
        // a failing /api/ps only skips the loaded check and still ends ready after a preload.
        const bool failed = testing::failureOf(loop, c.installed ? subject->prepare() : subject->warm()) != nullptr;
        EXPECT_EQ(failed, c.status == Status::failed);
        // The failure text becomes the snapshot detail, and a failing version call leaves the
        // version empty.
        EXPECT_EQ(run(subject->snapshot()),
            (CleanupRuntimeSnapshot{"ollama", fake.baseURL(), kModel, c.version, c.status, c.detail}));
    }
}

// A cold model on a CPU reads the prompt for long before it answers, then streams its words:
// each wait has its own limit, and the failure names the one that fired.
TEST_F(OllamaCleanupProviderTest, ChatTimeLimitsFallBackToTheNormalisedTranscriptAndNameTheLimit)
{
    // With chatPerWord at zero, the total limit stays 800 ms whatever the transcript length. The
    // fake's 600000 ms delays mean only these limits can end a call.
    OllamaTimeouts timeouts;
    timeouts.chatFirstByte = 300ms;
    timeouts.chatTotal = 800ms;
    timeouts.chatPerWord = 0ms;
    const struct {
        const char* name;
        json settings;
        int code;
    } cases[] = {
        {"slow first byte", {{"chatFirstByteMs", 600000}}, 4},
        {"slow total", {{"chatPieceMs", 600000}}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeOllamaProcess fake(c.settings);
        fake.records().install(kModel);
        auto subject = provider(fake, timeouts);
        // The three CleanupGuard numbers are passed as they stand, and the only provider is the
        // one under test.
        CleanupOrchestrator orchestrator(pool.get_executor(), {subject}, CleanupGuard(1.75, 0.35, 0.7));
        const auto result = run(orchestrator.clean("ship it   today", CleanupPrompt::v3()));
        // The fallback collapses the run of spaces, turning "ship it   today" into "ship it
        // today". It reports one failure, with code 4 for the first-byte limit and 5 for the total
        // limit.
        EXPECT_EQ(result.text, "ship it today");
        EXPECT_TRUE(result.usedRawFallback);
        ASSERT_EQ(result.failures.size(), 1u);
        EXPECT_EQ(result.failures[0].provider, "ollama");
        EXPECT_EQ(result.failures[0].errorType, "HushnoteCore.OllamaClientError");
        EXPECT_EQ(result.failures[0].errorCode, c.code);
        // A failed clean-up leaves the provider's own state alone.
        EXPECT_EQ(run(subject->snapshot()).status, Status::ready);
    }
}

TEST_F(OllamaCleanupProviderTest, StreamedAnswersArriveWhole)
{
    testing::FakeOllamaProcess fake(json{{"chatPieceMs", 50}});
    fake.records().install(kModel);
    auto subject = provider(fake);
    // Pieces arrive 50 ms apart, yet the result is the whole answer, non-ASCII letters included,
    // and the chat request asks for streaming.
    EXPECT_EQ(run(subject->clean("grüße an alle, bis später", CleanupPrompt::v3())), "Grüße an alle, bis später.");
    EXPECT_EQ(json::parse(fake.records().requestsTo("/api/chat").at(0).at("body").get<std::string>()).at("stream"), true);
}

TEST(OllamaClientTimeLimit, GrowsWithTheTranscript)
{
    OllamaTimeouts timeouts;
    timeouts.chatTotal = 30s;
    timeouts.chatPerWord = 250ms;
    const OllamaClient client("http://127.0.0.1:1", std::make_shared<LoopbackHttpSession>(), timeouts);
    // The limit is chatTotal plus chatPerWord for each word split on spaces, tabs or newlines. An
    // empty text gives 30 s, four words give 30 s + 4 × 250 ms = 31 s, and 400 words give 30 s +
    // 100 s = 130 s.
    EXPECT_EQ(client.chatTimeLimit(""), 30s);
    EXPECT_EQ(client.chatTimeLimit("ship it\ttoday\n now"), 31s);
    std::string long_;
    for (int i = 0; i < 400; ++i) {
        long_ += "word ";
    }
    EXPECT_EQ(client.chatTimeLimit(long_), 130s);
}

} // namespace
} // namespace hushnote
