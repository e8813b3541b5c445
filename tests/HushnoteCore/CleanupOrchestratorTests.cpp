/*
 * Drives CleanupOrchestrator through scripted providers on a two-thread pool, with each test
 * coroutine run to completion on its own io_context. The tests pin the order the orchestrator
 * keeps. It applies spoken corrections and normalisation to the transcript first, prepares each
 * provider before cleaning with it, and hands each answer to the guard. When no answer passes, it
 * falls back to the normalised transcript under the provider name raw-whisper. Each failed
 * provider becomes one entry in result.failures, in provider order, named by the snapshot read
 * after the failure.
 */
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/CleanupGuardFailure.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace hushnote {
namespace {

// Reports a fixed description, type name and code, so the failure records built from it can be
// compared field by field; the code 7 is what the test expects back in errorCode.
struct ProviderError : Error {
    std::string description() const override { return "runtime is down"; }
    std::string typeName() const override { return "HushnoteCore.TestProviderError"; }
    int code() const override { return 7; }
};

// A provider with a script: prepare may fail, clean answers `answer` or fails. Its own strand
// makes it a serialised object like the real ones.
class ScriptedProvider final : public CleanupProvider {
public:
    // Every public call below hops onto this strand, so the counters and vectors are touched by
    // one coroutine at a time even though the pool has two threads.
    ScriptedProvider(Executor executor, std::string name) : strand_(asio::make_strand(executor)), name_(std::move(name)) {}

    asio::awaitable<CleanupRuntimeSnapshot> snapshot() override
    {
        co_return co_await asio::co_spawn(strand_, snapshotOnStrand(), asio::use_awaitable);
    }
    asio::awaitable<void> prepare() override
    {
        co_await asio::co_spawn(strand_, prepareOnStrand(), asio::use_awaitable);
    }
    asio::awaitable<std::string> clean(std::string text, CleanupPrompt prompt) override
    {
        co_return co_await asio::co_spawn(strand_, cleanOnStrand(std::move(text), std::move(prompt)), asio::use_awaitable);
    }

    // Scripted behaviour, set by the test before the orchestrator runs: a non-null pointer makes
    // the matching step throw that exception and mark the provider failed.
    std::exception_ptr prepareError;
    std::exception_ptr cleanError;
    std::string answer;
    // The name its snapshot reports once it has failed, to tell which snapshot was read.
    std::optional<std::string> nameAfterFailure;
    // Read back after the run: prepareCalls counts preparations, while received and prompts keep
    // each text and prompt passed to clean, in call order.
    int prepareCalls = 0;
    std::vector<std::string> received;
    std::vector<CleanupPrompt> prompts;

private:
    asio::awaitable<CleanupRuntimeSnapshot> snapshotOnStrand()
    {
        CleanupRuntimeSnapshot snapshot{name_, "http://127.0.0.1:1", "gemma4:e2b", std::nullopt,
            CleanupRuntimeSnapshot::Status::ready, std::nullopt};
        // Only a provider that has already thrown swaps its reported name, which lets a test prove
        // the failure record took its name from a snapshot read after the failure.
        if (failed_ && nameAfterFailure) {
            snapshot.provider = *nameAfterFailure;
        }
        co_return snapshot;
    }
    asio::awaitable<void> prepareOnStrand()
    {
        ++prepareCalls;
        if (prepareError) {
            // failed_ is set before rethrowing so a snapshot taken right after the throw sees the
            // failure.
            failed_ = true;
            std::rethrow_exception(prepareError);
        }
        co_return;
    }
    asio::awaitable<std::string> cleanOnStrand(std::string text, CleanupPrompt prompt)
    {
        // The text and prompt are recorded before the scripted error, so a provider that throws
        // still shows what it was given.
        received.push_back(text);
        prompts.push_back(prompt);
        if (cleanError) {
            failed_ = true;
            std::rethrow_exception(cleanError);
        }
        co_return answer;
    }

    Strand strand_;
    std::string name_;
    bool failed_ = false;
};

class CleanupOrchestratorTest : public ::testing::Test {
protected:
    // Spawns the operation on loop, runs it until no work remains and returns its value; an
    // exception from the operation is rethrown inside the completion handler and so leaves
    // loop.run() into the test.
    template <typename T>
    T run(asio::awaitable<T> operation)
    {
        std::optional<T> result;
        asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, T value) {
            if (error) {
                std::rethrow_exception(error);
            }
            result = std::move(value);
        });
        loop.run();
        // run() leaves the io_context stopped once it runs out of work, so without restart the
        // next call to run would return at once and never run the new operation.
        loop.restart();
        return std::move(*result);
    }

    std::shared_ptr<ScriptedProvider> provider(std::string name)
    {
        return std::make_shared<ScriptedProvider>(pool.get_executor(), std::move(name));
    }

    CleanupOrchestrator orchestrator(std::vector<std::shared_ptr<CleanupProvider>> providers)
    {
        // Every orchestrator here uses the same guard settings and runs on the pool, while the
        // test's own coroutines run on loop.
        return CleanupOrchestrator(pool.get_executor(), std::move(providers), CleanupGuard(1.75, 0.35, 0.7));
    }

    asio::io_context loop;
    asio::thread_pool pool{2};
};

TEST_F(CleanupOrchestratorTest, WithoutProvidersTheNormalisedTextComesBack)
{
    auto subject = orchestrator({});
    const auto result = run(subject.clean("Um, so we ship it.", CleanupPrompt::v3()));
    EXPECT_EQ(result, (CleanupResult{"Um, so we ship it.", "raw-whisper", true,
                          "No local cleanup provider returned a safe result", {}}));

    // The sentence before Scratch that is dropped and the runs of spaces collapse, so only Ship
    // Tuesday. survives.
    const auto corrected = run(subject.clean("Ship Monday.  Scratch that.   Ship Tuesday.", CleanupPrompt::v3()));
    EXPECT_EQ(corrected.text, "Ship Tuesday.");
    EXPECT_TRUE(run(subject.snapshots()).empty());
    EXPECT_EQ(run(subject.prepareFirstAvailable()), std::nullopt);
}

TEST_F(CleanupOrchestratorTest, FailedPreparationMovesOnAndTheNextAcceptedOutputWins)
{
    auto first = provider("first");
    first->prepareError = std::make_exception_ptr(ProviderError());
    first->nameAfterFailure = "first-after-failure";
    auto second = provider("second");
    second->answer = "\nLet's meet at 2pm.\n";
    auto subject = orchestrator({first, second});

    // The corrections cut the transcript to its last clause, so second receives let's meet at 2pm,
    // and its answer loses the surrounding newlines before it becomes result.text.
    const auto result = run(subject.clean("Let's meet at 1pm. Scratch that. let's meet at 2pm", CleanupPrompt::v3()));

    EXPECT_EQ(result.text, "Let's meet at 2pm.");
    EXPECT_EQ(result.provider, "second");
    EXPECT_FALSE(result.usedRawFallback);
    EXPECT_EQ(result.fallbackReason, std::nullopt);
    ASSERT_EQ(result.failures.size(), 1u);
    const auto& failure = result.failures.front();
    // The name comes from the snapshot read after prepare threw, not from the name given at
    // construction.
    EXPECT_EQ(failure.provider, "first-after-failure");
    EXPECT_EQ(failure.errorType, "HushnoteCore.TestProviderError");
    EXPECT_EQ(failure.errorDomain, "HushnoteCore.TestProviderError");
    EXPECT_EQ(failure.errorCode, 7);
    // The stack trace must be present and must not end in a newline.
    EXPECT_NE(failure.stackTrace, "");
    EXPECT_NE(failure.stackTrace.back(), '\n');

    EXPECT_TRUE(first->received.empty()) << "clean must not follow a failed prepare";
    EXPECT_EQ(second->received, std::vector<std::string>{"let's meet at 2pm"});
    EXPECT_EQ(second->prompts.at(0), CleanupPrompt::v3());
}

TEST_F(CleanupOrchestratorTest, WhenEveryProviderFailsTheFailuresAreListedInOrder)
{
    auto rejected = provider("rejected");
    // Far longer than the three-word transcript, so the guard rejects it with code 2; the
    // orchestrator then moves on to broken, whose error is recorded under its own type name.
    rejected->answer = "This answer is far, far longer than the transcript it was asked to tidy up.";
    auto broken = provider("broken");
    broken->cleanError = std::make_exception_ptr(std::runtime_error("socket closed"));
    auto subject = orchestrator({rejected, broken});

    const auto result = run(subject.clean("ship it now", CleanupPrompt::v3()));

    EXPECT_EQ(result.text, "ship it now");
    EXPECT_EQ(result.provider, "raw-whisper");
    EXPECT_TRUE(result.usedRawFallback);
    EXPECT_EQ(result.fallbackReason, "No local cleanup provider returned a safe result");
    ASSERT_EQ(result.failures.size(), 2u);
    EXPECT_EQ(result.failures[0].provider, "rejected");
    EXPECT_EQ(result.failures[0].errorType, "HushnoteCore.CleanupGuardFailure");
    EXPECT_EQ(result.failures[0].errorCode, 2);
    EXPECT_EQ(result.failures[1].provider, "broken");
    EXPECT_EQ(result.failures[1].errorType, "std::runtime_error");
    EXPECT_EQ(rejected->received, std::vector<std::string>{"ship it now"});
    EXPECT_EQ(broken->received, std::vector<std::string>{"ship it now"});
}

// When corrections remove everything, no provider is prepared or asked, and the result is an empty
// text with its own fallback reason.
TEST_F(CleanupOrchestratorTest, NothingLeftAfterCorrectionsSkipsTheProviders)
{
    auto only = provider("only");
    only->answer = "x";
    auto subject = orchestrator({only});
    const auto result = run(subject.clean("Hello world. Scratch that.", CleanupPrompt::v3()));
    EXPECT_EQ(result, (CleanupResult{"", "raw-whisper", true, "Nothing left to clean after spoken corrections", {}}));
    EXPECT_EQ(only->prepareCalls, 0);
    EXPECT_TRUE(only->received.empty());
}

TEST_F(CleanupOrchestratorTest, ANumberTakenBackWithScratchThatIsNotProtected)
{
    auto only = provider("only");
    only->answer = "It is 4 dollars.";
    auto subject = orchestrator({only});
    // Only the clause after Scratch that reaches the provider, so the dropped 3.50 is not a number
    // the answer has to keep.
    const auto result = run(subject.clean("The total is 3.50 dollars. Scratch that. It is 4 dollars.", CleanupPrompt::v3()));
    EXPECT_EQ(only->received, std::vector<std::string>{"It is 4 dollars."});
    EXPECT_EQ(result.text, "It is 4 dollars.");
    EXPECT_FALSE(result.usedRawFallback);
}

TEST_F(CleanupOrchestratorTest, TheVocabularyInThePromptIsProtected)
{
    auto only = provider("only");
    only->answer = "So the new Hush note build talks to the database over the local socket now.";
    auto subject = orchestrator({only});
    const std::string transcript = "so the new Hushnote build talks to the database over the local socket now";
    auto prompt = CleanupPrompt::v3();
    // Without protected words, rewriting Hushnote as Hush note passes the guard; listing the word
    // in prompt.protectedWords turns the same answer into a guard failure and a fallback to the
    // transcript.
    EXPECT_FALSE(run(subject.clean(transcript, prompt)).usedRawFallback);
    prompt.protectedWords = {"Hushnote"};
    const auto result = run(subject.clean(transcript, prompt));
    EXPECT_TRUE(result.usedRawFallback);
    EXPECT_EQ(result.text, transcript);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].errorType, "HushnoteCore.CleanupGuardFailure");
}

TEST_F(CleanupOrchestratorTest, EscapeCharactersNeverComeBack)
{
    // The transcript holds the escape, so the guard lets the answer keep it; the result still
    // drops it, as it does from the fallback.
    const std::string transcript = "type \x1b[201~ then \xc2\x9b" "2~ and press enter";
    auto keeps = provider("keeps");
    keeps->answer = "Type \x1b[201~ then \xc2\x9b" "2~ and press enter.";
    auto accepted = run(orchestrator({keeps}).clean(transcript, CleanupPrompt::v3()));
    EXPECT_FALSE(accepted.usedRawFallback);
    // The accepted answer and the fallback both lose the escape control bytes but keep the
    // printable characters that followed them.
    EXPECT_EQ(accepted.text, "Type [201~ then 2~ and press enter.");

    auto fallback = run(orchestrator({}).clean(transcript, CleanupPrompt::v3()));
    EXPECT_EQ(fallback.text, "type [201~ then 2~ and press enter");
}

TEST_F(CleanupOrchestratorTest, PrepareFirstAvailableReturnsTheFirstPreparedSnapshotAndDropsErrors)
{
    auto failing = provider("failing");
    failing->prepareError = std::make_exception_ptr(ProviderError());
    auto ready = provider("ready");
    auto after = provider("after");

    auto lone = orchestrator({failing});
    // A lone provider whose prepare throws yields no snapshot, and its error is not rethrown to
    // the caller.
    EXPECT_EQ(run(lone.prepareFirstAvailable()), std::nullopt);
    EXPECT_EQ(failing->prepareCalls, 1);

    auto subject = orchestrator({failing, ready, after});
    const auto snapshot = run(subject.prepareFirstAvailable());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->provider, "ready");
    // Preparation stops at the first provider that succeeds, so after is never prepared.
    EXPECT_EQ(after->prepareCalls, 0);

    // snapshots reads every provider in construction order, whether it was prepared, failed or
    // never touched.
    const auto snapshots = run(subject.snapshots());
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].provider, "failing");
    EXPECT_EQ(snapshots[1].provider, "ready");
    EXPECT_EQ(snapshots[2].provider, "after");
}

} // namespace
} // namespace hushnote
