/*
 * Builds JSON requests for the loopback Ollama API and sends them through the shared HTTP session,
 * each with its own time-out. request() turns non-2xx answers and missing status codes into
 * OllamaClientError, and the callers decode the body. The streamed answers of pull and chat are
 * decoded first as one JSON object and, failing that, line by line. pull can also hand on each
 * line as it arrives, through LineAssembler. Every call that names a model refuses names ending in
 * -cloud before anything is sent.
 */
#include "HushnoteCore/OllamaClient.h"

#include "HushnoteCore/HttpTransportError.h"
#include "HushnoteCore/OllamaClientError.h"
#include "HushnoteCore/UnicodeText.h"

#include <nlohmann/json.hpp>

namespace hushnote {

namespace {

void rejectCloudModel(const std::string& model)
{
    // Case-insensitive suffix test: "Llama3-CLOUD" lower-cases to a name ending in "-cloud" and is
    // refused. The size check keeps the subtraction from wrapping for names shorter than the
    // suffix.
    const std::string lower = lowercased(model);
    const std::string suffix = "-cloud";
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
        throw OllamaClientError::cloudModelRejected(model);
    }
}

std::string userMessage(const std::string& transcript)
{
    // The instruction and the tags ask the model to treat the transcript as literal text and to
    // answer without the tags.
    return "Reformat only the literal transcript inside <transcript>. Return only the edited transcript text "
           "without tags.\n<transcript>\n"
        + transcript + "\n</transcript>";
}

// Text that is not valid UTF-8 is sent with replacement characters rather than refused.
std::string encoded(const nlohmann::json& body)
{
    // Compact output, with non-ASCII characters written as UTF-8 rather than escaped.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Splits a stream of JSON lines that arrives in pieces, handing on each complete line.
class LineAssembler {
public:
    explicit LineAssembler(std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {}

    // Keeps the unterminated tail for the next piece: appending "a\nb" and then "c\n" hands on "a"
    // and then "bc". Empty lines are skipped, and a last line is held until its newline arrives.
    void append(std::string_view data)
    {
        pending_.append(data);
        std::size_t start = 0;
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
            if (end > start) {
                onLine_(pending_.substr(start, end - start));
            }
            start = end + 1;
        }
        pending_.erase(0, start);
    }

private:
    std::function<void(const std::string&)> onLine_;
    std::string pending_;
};

std::vector<std::string> lines(const std::string& body)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // Unlike LineAssembler, this keeps a last piece that has no newline. Empty pieces are dropped,
    // so "x\n\ny" gives two lines and an empty body gives none.
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        if (end > start) {
            out.push_back(body.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

std::size_t wordCount(const std::string& text)
{
    std::size_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        // Counts the starts of non-whitespace runs, with only space, newline, tab and carriage
        // return as separators: "  a b\n" gives 2.
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        words += !space && !inWord ? 1 : 0;
        inWord = !space;
    }
    return words;
}

} // namespace

OllamaClient::OllamaClient(std::string baseURL, std::shared_ptr<LoopbackHttpSession> session, OllamaTimeouts timeouts)
    : endpoint_(std::move(baseURL))
    , session_(std::move(session))
    , timeouts_(timeouts)
{
}

asio::awaitable<std::string> OllamaClient::request(std::string path, std::string method,
    std::optional<std::string> body, std::chrono::milliseconds timeout,
    std::optional<std::chrono::milliseconds> firstByteTimeout, std::function<void(std::string_view)> onData) const
{
    HttpRequest request;
    request.url = endpoint_.appending(std::move(path));
    request.method = std::move(method);
    request.body = std::move(body);
    request.timeout = timeout;
    request.firstByteTimeout = firstByteTimeout;
    request.onData = std::move(onData);
    // The local copy keeps the session alive while the send is suspended.
    auto session = session_;
    const auto response = co_await session->send(std::move(request));
    // Codes below 100 are not HTTP statuses and count as an invalid response.
    if (response.statusCode < 100) {
        throw OllamaClientError::invalidResponse();
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        // The server's body goes into the error only when it is valid UTF-8.
        throw OllamaClientError::httpStatus(
            response.statusCode, isValidUTF8(response.body) ? response.body : std::string("<unreadable>"));
    }
    co_return response.body;
}

asio::awaitable<OllamaVersion> OllamaClient::version() const
{
    co_return decodeOllamaRecord<OllamaVersion>(co_await request("api/version", "GET", std::nullopt, timeouts_.request));
}

asio::awaitable<OllamaTagsResponse> OllamaClient::tags() const
{
    co_return decodeOllamaRecord<OllamaTagsResponse>(co_await request("api/tags", "GET", std::nullopt, timeouts_.request));
}

asio::awaitable<OllamaProcessResponse> OllamaClient::runningModels() const
{
    co_return decodeOllamaRecord<OllamaProcessResponse>(co_await request("api/ps", "GET", std::nullopt, timeouts_.request));
}

asio::awaitable<std::vector<OllamaPullProgress>> OllamaClient::pull(
    std::string model, std::function<void(const OllamaPullProgress&)> onProgress) const
{
    rejectCloudModel(model);
    // Streamed, so the window can show how far the download is.
    const nlohmann::json body = OllamaPullRequest{model, true};
    std::function<void(std::string_view)> onData;
    if (onProgress) {
        // A line that fails to decode is not reported as progress; it makes the final decode below
        // throw instead.
        auto assembler = std::make_shared<LineAssembler>([onProgress](const std::string& line) {
            try {
                onProgress(decodeOllamaRecord<OllamaPullProgress>(line));
            } catch (const std::exception&) {
                // The whole body is decoded at the end, and fails there.
            }
        });
        onData = [assembler](std::string_view data) { assembler->append(data); };
    }
    // Without onProgress no data callback is set, and the answer is read only as a whole.
    const std::string answer
        = co_await request("api/pull", "POST", encoded(body), timeouts_.pull, std::nullopt, std::move(onData));
    try {
        // A non-streamed answer is a single object and becomes a one-record list.
        co_return std::vector<OllamaPullProgress>{decodeOllamaRecord<OllamaPullProgress>(answer)};
    } catch (const std::exception&) {
        // Not one object: a stream of progress lines.
    }
    std::vector<OllamaPullProgress> progress;
    for (const auto& line : lines(answer)) {
        // Any line that does not decode throws out of pull().
        progress.push_back(decodeOllamaRecord<OllamaPullProgress>(line));
    }
    co_return progress;
}

asio::awaitable<void> OllamaClient::preload(std::string model, std::string keepAlive) const
{
    rejectCloudModel(model);
    const nlohmann::json body = OllamaPreloadRequest{model, false, keepAlive};
    // Only the reply's status matters; its body is discarded.
    co_await request("api/generate", "POST", encoded(body), timeouts_.load);
}

std::chrono::milliseconds OllamaClient::chatTimeLimit(const std::string& transcript) const
{
    // With the defaults, a 40-word transcript may take 30 s + 40 × 250 ms = 40 s.
    return timeouts_.chatTotal + timeouts_.chatPerWord * static_cast<long>(wordCount(transcript));
}

asio::awaitable<std::string> OllamaClient::chat(std::string model, CleanupPrompt prompt, std::string transcript) const
{
    rejectCloudModel(model);
    OllamaChatRequest chatRequest;
    chatRequest.model = model;
    // Streamed: only then does the first byte say that the model has begun to answer.
    chatRequest.stream = true;
    chatRequest.messages = {{"system", prompt.system}, {"user", userMessage(transcript)}};
    chatRequest.keepAlive = kKeepAlive;
    const nlohmann::json body = chatRequest;
    std::string answer;
    try {
        answer = co_await request(
            "api/chat", "POST", encoded(body), chatTimeLimit(transcript), timeouts_.chatFirstByte);
    } catch (const HttpTransportError& error) {
        // Transport failures other than time-outs pass through unchanged; a time-out is renamed
        // for the limit that fired.
        if (!error.timedOut()) {
            throw;
        }
        if (error.firstByteTimedOut()) {
            throw OllamaClientError::firstByteTimeLimit();
        }
        throw OllamaClientError::totalTimeLimit();
    }
    try {
        co_return decodeOllamaRecord<OllamaChatResponse>(answer).message.content;
    } catch (const std::exception&) {
        // Not one object: the streamed pieces, one JSON line each.
    }
    std::string content;
    const auto pieces = lines(answer);
    if (pieces.empty()) {
        // An answer with no non-empty lines is decoded again only so that its decoding error is
        // thrown, rather than an empty text being returned.
        decodeOllamaRecord<OllamaChatResponse>(answer);
    }
    for (const auto& line : pieces) {
        // The streamed pieces are joined in order into the full answer.
        content += decodeOllamaRecord<OllamaChatResponse>(line).message.content;
    }
    co_return content;
}

asio::awaitable<bool> OllamaClient::isModelInstalled(std::string name) const
{
    rejectCloudModel(name);
    // The model list is fetched again on every call; a match on either the name or the model field
    // counts.
    const auto installed = co_await tags();
    for (const auto& model : installed.models) {
        if (model.name == name || model.model == name) {
            co_return true;
        }
    }
    co_return false;
}

} // namespace hushnote
