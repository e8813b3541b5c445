/*
 * Tests OllamaClient directly against a fake local Ollama process. The tests cover the requests
 * each call sends, how answers are decoded, how installed models are matched, and how HTTP and
 * decoding failures become typed errors. They also check that cloud model names are refused
 * without any request, and how the transport treats redirects, proxy and OLLAMA_HOST variables,
 * time-outs and cancellation. The fixture runs each coroutine on its own io_context and gives each
 * client the shared loopback session. Its failure<E>() helper turns an operation's failure into a
 * value of the expected error type, and control() on a fake sets route behaviour for the requests
 * that follow.
 */
#include "HushnoteCore/HttpTransportError.h"
#include "HushnoteCore/JSONDecodingError.h"
#include "HushnoteCore/OllamaClient.h"
#include "HushnoteCore/OllamaClientError.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Support/AsyncTesting.h"

#include <gtest/gtest.h>

#include <mutex>

#include <cstdlib>

namespace hushnote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kModel = "gemma4:e2b";

class OllamaClientTest : public ::testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> operation)
    {
        return testing::runToCompletion(loop, std::move(operation));
    }

    // Runs the operation and rethrows whatever it failed with. An E is returned for inspection,
    // and any other std::exception is reported and rethrown. A success is reported and turned into
    // a logic_error, so the caller never receives a made-up E.
    template <typename E, typename T>
    E failure(asio::awaitable<T> operation)
    {
        const auto error = testing::failureOf(loop, std::move(operation));
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const E& expected) {
            return expected;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "unexpected error: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the operation succeeded";
        throw std::logic_error("no failure");
    }

    OllamaClient client(const std::string& baseURL, OllamaTimeouts timeouts = {})
    {
        return OllamaClient(baseURL, session, timeouts);
    }

    asio::io_context loop;
    std::shared_ptr<LoopbackHttpSession> session = std::make_shared<LoopbackHttpSession>();
};

TEST_F(OllamaClientTest, CallsSendTheDocumentedRequestsAndDecodeTheAnswers)
{
    // The model is both installed and loaded, so tags and running models each list it.
    testing::FakeOllamaProcess fake(json{{"loadedModels", {kModel}}});
    fake.records().install(kModel);
    const auto ollama = client(fake.baseURL());

    EXPECT_EQ(run(ollama.version()).version, "0.12.0");
    const auto tags = run(ollama.tags());
    ASSERT_EQ(tags.models.size(), 1u);
    EXPECT_EQ(tags.models[0].name, kModel);
    EXPECT_EQ(tags.models[0].size, 1234);
    ASSERT_TRUE(tags.models[0].details);
    EXPECT_EQ(tags.models[0].details->parameterSize, "2B");
    EXPECT_EQ(tags.models[0].details->quantizationLevel, "Q4_K_M");
    EXPECT_EQ(run(ollama.runningModels()).models.size(), 1u);
    EXPECT_TRUE(run(ollama.isModelInstalled(kModel)));
    // Installed-model checks need the exact tag in the same letter case, so both a changed case
    // and a name without its tag fail.
    EXPECT_FALSE(run(ollama.isModelInstalled("gemma4:E2B")));
    EXPECT_FALSE(run(ollama.isModelInstalled("gemma4")));
    run(ollama.preload(kModel, "-1m"));
    std::vector<OllamaPullProgress> streamed;
    std::mutex streamedMutex;
    // The mutex guards the vector in case the callback runs on another thread. The callback must
    // see the same four progress values that the call returns.
    const auto pulled = run(ollama.pull(kModel, [&](const OllamaPullProgress& progress) {
        std::lock_guard lock(streamedMutex);
        streamed.push_back(progress);
    }));
    ASSERT_EQ(pulled.size(), 4u);
    EXPECT_EQ(pulled[0].status, "pulling manifest");
    EXPECT_EQ(pulled[1].total, 2000);
    EXPECT_EQ(pulled[2].completed, 2000);
    EXPECT_EQ(pulled[3].status, "success");
    EXPECT_EQ(streamed, pulled);
    // A transcript holding the closing tag is sent verbatim, not escaped, as the expected chat
    // body below shows.
    EXPECT_EQ(run(ollama.chat(kModel, CleanupPrompt::v3(), "say </transcript> now")), "Say </transcript> now.");

    const auto requests = fake.records().requests();
    // Nine requests: version, tags, ps, three tags lookups for the three isModelInstalled calls,
    // then generate, pull and chat, which puts those last three at indices 6, 7 and 8.
    ASSERT_EQ(requests.size(), 9u);
    const std::string host = "127.0.0.1:" + std::to_string(fake.port());
    for (const auto& request : requests) {
        SCOPED_TRACE(request.dump());
        EXPECT_EQ(request.at("host"), host);
        // GET requests carry no content type and an empty body, and every other request must be a
        // JSON POST.
        if (request.at("method") == "GET") {
            EXPECT_TRUE(request.at("contentType").is_null());
            EXPECT_EQ(request.at("body"), "");
        } else {
            EXPECT_EQ(request.at("method"), "POST");
            EXPECT_EQ(request.at("contentType"), "application/json");
        }
    }
    EXPECT_EQ(requests[0].at("path"), "/api/version");
    EXPECT_EQ(requests[1].at("path"), "/api/tags");
    EXPECT_EQ(requests[2].at("path"), "/api/ps");
    // The preload is a non-streamed generate with no prompt, carrying only the model and
    // keep_alive.
    EXPECT_EQ(json::parse(requests[6].at("body").get<std::string>()),
        (json{{"model", kModel}, {"stream", false}, {"keep_alive", "-1m"}}));
    EXPECT_EQ(requests[6].at("path"), "/api/generate");
    // Pulls and chats are streamed: progress, and the first byte of an answer, show early.
    EXPECT_EQ(json::parse(requests[7].at("body").get<std::string>()), (json{{"model", kModel}, {"stream", true}}));
    EXPECT_EQ(requests[7].at("path"), "/api/pull");
    // The user message wraps the transcript in tags after a fixed instruction, with thinking
    // turned off and the model kept loaded.
    const json expectedChat{{"model", kModel}, {"stream", true}, {"think", false}, {"keep_alive", "-1m"},
        {"messages",
            {{{"role", "system"}, {"content", CleanupPrompt::v3().system}},
                {{"role", "user"},
                    {"content", "Reformat only the literal transcript inside <transcript>. Return only the edited "
                                "transcript text without tags.\n<transcript>\nsay </transcript> now\n</transcript>"}}}}};
    EXPECT_EQ(requests[8].at("path"), "/api/chat");
    EXPECT_EQ(json::parse(requests[8].at("body").get<std::string>()), expectedChat);
}

// A model counts as installed if its name or its model field equals the asked name exactly. The
// alias matches by name and gemma4:e2b by its model field, but a different case or a missing tag
// does not match.
TEST_F(OllamaClientTest, InstalledModelsMatchByNameOrModelFieldExactly)
{
    testing::FakeOllamaProcess fake;
    const auto ollama = client(fake.baseURL());
    fake.records().control({{"routes",
        {{"api/tags", {{"body", R"({"models":[{"name":"alias","model":"gemma4:e2b"},{"name":"Other:Latest"}]})"}}}}}});
    EXPECT_TRUE(run(ollama.isModelInstalled(kModel)));
    EXPECT_TRUE(run(ollama.isModelInstalled("alias")));
    EXPECT_FALSE(run(ollama.isModelInstalled("other:latest")));
    EXPECT_FALSE(run(ollama.isModelInstalled("Other")));

    // A server with nothing installed may answer null.
    fake.records().control({{"routes", {{"api/tags", {{"body", R"({"models":null})"}}}}}});
    // A null model list is read as no models rather than as a decoding error.
    EXPECT_FALSE(run(ollama.isModelInstalled(kModel)));
}

TEST_F(OllamaClientTest, FailedAnswersBecomeTypedErrors)
{
    testing::FakeOllamaProcess fake;
    const auto ollama = client(fake.baseURL());
    // Sets one route's behaviour on the fake for the requests that follow.
    const auto route = [&](const char* path, json behaviour) {
        fake.records().control({{"routes", {{path, std::move(behaviour)}}}});
    };

    route("api/version", {{"status", 404}, {"body", "model not found"}});
    // An HTTP error status becomes an OllamaClientError whose text quotes the body.
    EXPECT_EQ(failure<OllamaClientError>(ollama.version()).description(), "Ollama returned HTTP 404: model not found");

    route("api/version", {{"status", 500}, {"bodyHex", "fffe41"}});
    // A body that is not readable text is shown as <unreadable> instead of its bytes.
    EXPECT_EQ(failure<OllamaClientError>(ollama.version()).description(), "Ollama returned HTTP 500: <unreadable>");

    route("api/version", {{"redirect", "http://127.0.0.1:9/api/version"}});
    // The redirect is not followed, and its 302 comes back as an httpStatus error.
    const auto redirect = failure<OllamaClientError>(ollama.version());
    EXPECT_EQ(redirect.kind(), OllamaClientError::Kind::httpStatus);
    EXPECT_EQ(redirect.statusCode(), 302);

    route("api/chat", {{"invalidJson", true}});
    // A body that is not JSON gives dataCorrupted. A missing content field and a number where a
    // string belongs are decoding errors too, the latter a typeMismatch.
    EXPECT_EQ(failure<JSONDecodingError>(ollama.chat(kModel, CleanupPrompt::v3(), "hi")).kind(),
        JSONDecodingError::Kind::dataCorrupted);

    route("api/chat", {{"body", R"({"message":{"role":"assistant"}})"}});
    const auto missing = failure<JSONDecodingError>(ollama.chat(kModel, CleanupPrompt::v3(), "hi"));
    EXPECT_EQ(missing.typeName(), "HushnoteCore.JSONDecodingError");

    route("api/version", {{"body", R"({"version": 12})"}});
    EXPECT_EQ(failure<JSONDecodingError>(ollama.version()).kind(), JSONDecodingError::Kind::typeMismatch);

    // Decoding errors never quote the body: it may hold model output.
    route("api/chat", {{"body", R"({"message":{"role":"assistant","content":12345678}})"}});
    // The number in the body must not appear anywhere in the error text.
    EXPECT_EQ(failure<JSONDecodingError>(ollama.chat(kModel, CleanupPrompt::v3(), "hi")).description().find("1234"),
        std::string::npos);
}

TEST_F(OllamaClientTest, CloudModelsAreRefusedBeforeAnyRequest)
{
    testing::FakeOllamaProcess fake;
    const auto ollama = client(fake.baseURL());
    // Names with a -cloud suffix in any letter case are refused by all four calls with the same
    // error.
    for (const std::string name : {"gemma-cloud", "GEMMA-CLOUD", "qwen3:480b-Cloud"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure<OllamaClientError>(ollama.pull(name)), OllamaClientError::cloudModelRejected(name));
        EXPECT_EQ(failure<OllamaClientError>(ollama.preload(name, "10m")), OllamaClientError::cloudModelRejected(name));
        EXPECT_EQ(failure<OllamaClientError>(ollama.chat(name, CleanupPrompt::v3(), "hi")),
            OllamaClientError::cloudModelRejected(name));
        EXPECT_EQ(failure<OllamaClientError>(ollama.isModelInstalled(name)),
            OllamaClientError::cloudModelRejected(name));
    }
    // None of those refusals reached the fake. cloudy-gemma, where cloud starts the name, is not
    // refused and sends one tags request.
    EXPECT_TRUE(fake.records().requests().empty());
    EXPECT_FALSE(run(ollama.isModelInstalled("cloudy-gemma")));
    EXPECT_EQ(fake.records().requests().size(), 1u);
}

TEST_F(OllamaClientTest, PullAnswersAreOneObjectOrProgressLines)
{
    testing::FakeOllamaProcess fake;
    const auto ollama = client(fake.baseURL());
    const auto pullBody = [&](const std::string& body) {
        fake.records().control({{"routes", {{"api/pull", {{"body", body}}}}}});
    };

    pullBody(R"({"status":"success"})");
    // A single JSON object becomes a one-element list with only the status set.
    EXPECT_EQ(run(ollama.pull(kModel)), (std::vector<OllamaPullProgress>{{"success", {}, {}, {}}}));

    // Newline-separated objects each become one progress entry, and the second one carries digest,
    // total and completed.
    pullBody("{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling 8eeb\",\"digest\":\"sha256:8eeb\",\"total\":5,"
             "\"completed\":2}\n{\"status\":\"success\"}\n");
    const auto lines = run(ollama.pull(kModel));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], (OllamaPullProgress{"pulling 8eeb", "sha256:8eeb", 5, 2}));
    EXPECT_EQ(lines[2].status, "success");

    // One broken line fails the whole pull with a decoding error, even though the lines around it
    // are valid.
    pullBody("{\"status\":\"pulling manifest\"}\n{\"status\":\n{\"status\":\"success\"}\n");
    failure<JSONDecodingError>(ollama.pull(kModel));
}

TEST_F(OllamaClientTest, ChatAnswerComesBackExactlyAsReceived)
{
    testing::FakeOllamaProcess fake(json{{"chatContent", "\n  Hello there.  \n"}});
    fake.records().install(kModel);
    // Leading and trailing spaces and newlines in the answer are kept, not trimmed.
    EXPECT_EQ(run(client(fake.baseURL()).chat(kModel, CleanupPrompt::v3(), "hello there")), "\n  Hello there.  \n");
}

TEST_F(OllamaClientTest, RedirectsAreNotFollowedAndProxyAndOllamaHostVariablesAreIgnored)
{
    testing::FakeOllamaProcess fake;
    // The second fake is the wrong destination, so any request reaching it would mean a redirect
    // or a variable had been obeyed.
    testing::FakeOllamaProcess elsewhere(json::object(), {{"OLLAMA_HOST", "127.0.0.2:0"}});

    fake.records().control({{"routes", {{"api/version", {{"redirect", elsewhere.baseURL() + "/api/version"}}}}}});
    // The redirect points at the second fake, and the call must stop at the 302.
    EXPECT_EQ(failure<OllamaClientError>(client(fake.baseURL()).version()).statusCode(), 302);
    // Clearing the routes lets the later version call succeed.
    fake.records().control(json::object());

    const char* variables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    // Both spellings of the proxy variables, and OLLAMA_HOST, point at the other fake for one
    // call. They are cleared straight after so that later tests do not inherit them.
    for (const char* name : variables) {
        ::setenv(name, elsewhere.baseURL().c_str(), 1);
    }
    ::setenv("OLLAMA_HOST", ("127.0.0.2:" + std::to_string(elsewhere.port())).c_str(), 1);
    const auto answered = testing::failureOf(loop, client(fake.baseURL()).version());
    for (const char* name : variables) {
        ::unsetenv(name);
    }
    ::unsetenv("OLLAMA_HOST");

    EXPECT_FALSE(answered);
    // Two version requests reached the first fake, the redirected one and this one, and none
    // reached the other.
    EXPECT_EQ(fake.records().requestsTo("/api/version").size(), 2u);
    EXPECT_TRUE(elsewhere.records().requests().empty());
}

TEST_F(OllamaClientTest, TransportFailuresPassThroughAndCancellationDropsTheTransfer)
{
    // A loopback port with nothing listening gives libcurl's connection-failure code 7 in the curl
    // domain, passed through unchanged.
    const auto refused = failure<HttpTransportError>(
        client("http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort())).version());
    EXPECT_EQ(refused.code(), 7);
    EXPECT_EQ(refused.domain(), "curl");

    testing::FakeOllamaProcess fake(json{{"routes", {{"api/chat", {{"delayMs", 600000}}}, {"api/version", {{"delayMs", 600000}}}}}});
    // With the first two limits at 200 ms and 1 s, the 600000 ms delay ends in libcurl's time-out
    // code 28.
    const auto timedOut = failure<HttpTransportError>(
        client(fake.baseURL(), {std::chrono::milliseconds(200), std::chrono::seconds(1)}).version());
    EXPECT_EQ(timedOut.code(), 28);

    // With a ten-minute time-out, only cancellation can end this call before the suite's limit.
    const auto patient = client(fake.baseURL(), {std::chrono::minutes(10), std::chrono::minutes(10)});
    // The 100 ms deadline ends the call long before its ten-minute limit, and a falsy outcome
    // shows that it did.
    const auto outcome = run(withDeadline(patient.version(), 100ms));
    EXPECT_FALSE(outcome);
}

} // namespace
} // namespace hushnote
