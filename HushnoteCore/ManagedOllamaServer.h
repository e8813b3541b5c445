#pragma once

#include "Foundation/Async.h"
#include "HushnoteCore/ChildProcess.h"
#include "HushnoteCore/LoopbackHttpSession.h"
#include "HushnoteCore/ManagedOllamaConfiguration.h"
#include "HushnoteCore/OllamaClient.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hushnote {

// How long a freshly launched server is given to answer: attempts, each followed by a pause,
// all within `total`; each version call may take `request`. A server that accepts connections
// but never answers is thereby given up after about `total`, not after 300 slow calls.
struct ManagedOllamaHealthWait {
    int attempts = 300;
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds total{std::chrono::seconds(60)};
    std::chrono::milliseconds request{std::chrono::seconds(2)};
    // Where a server moves when another process listens on its port (default: a free random
    // port, ManagedOllamaConfiguration::randomPort).
    std::function<int()> pickPort;
};

// Hushnote's private Ollama server: launches `<executable> serve` with the scrubbed
// environment, keeps the tail of its output, waits until it answers, restarts it at most
// once over the object's life, and stops it. Serialised: every operation runs on a strand of
// the executor given at construction (not the main loop); callers resume on their own.
// The server's output goes nowhere but the tail.
class ManagedOllamaServer {
public:
    using HealthWait = ManagedOllamaHealthWait;

    ManagedOllamaServer(Executor executor, ManagedOllamaConfiguration configuration,
        std::shared_ptr<LoopbackHttpSession> session, HealthWait healthWait = {});
    // Sends the terminate request to a server still held.
    ~ManagedOllamaServer();

    ManagedOllamaServer(const ManagedOllamaServer&) = delete;
    ManagedOllamaServer& operator=(const ManagedOllamaServer&) = delete;

    // The configuration, with the port the server uses now: it moves when another process
    // holds the configured one. Any thread.
    ManagedOllamaConfiguration configuration() const;

    // A client for the current base URL. Throws LocalEndpointError.
    OllamaClient client() const;

    // Returns once a healthy server runs whose listening socket belongs to our child (checked
    // under /proc before the first request of every launch). Calls that arrive while a start
    // is in flight await that one start. Throws ManagedOllamaServerError, the file-system
    // error of creating the directories, or operation_aborted when cancelled (a launched
    // server is then left running and held).
    asio::awaitable<void> ensureStarted();
    // True when the server answers the version call.
    asio::awaitable<bool> isHealthy();
    // Sends the terminate request to the server's process group and forgets it; does not
    // wait for the process to exit.
    asio::awaitable<void> stop();
    // The error's description, then a line feed and the server's last 12 non-empty output
    // lines when there are any.
    asio::awaitable<std::string> diagnosticDetail(std::exception_ptr error);
    // The last characters the server wrote (at most kOutputTailLimit).
    asio::awaitable<std::string> outputTail();
    // Successful launches so far.
    asio::awaitable<int> launchAttempts();

    static constexpr std::size_t kOutputTailLimit = 12000;

    // The tail after appending one chunk of output; `pending` carries a character cut at the
    // chunk's end over to the next one. A chunk that is not UTF-8 is dropped whole.
    static void appendOutput(std::string& tail, std::string& pending, std::string_view chunk, std::size_t limit);

private:
    struct Output {
        std::string tail;
        std::string pending;
    };
    // One start that later callers await: `done` is cancelled when it has finished.
    struct Start {
        explicit Start(const Strand& strand) : done(strand, asio::steady_timer::time_point::max()) {}
        asio::steady_timer done;
        bool finished = false;
        std::exception_ptr error;
    };
    enum class Wait { healthy, foreignListener, failed };

    asio::awaitable<void> ensureStartedOnStrand();
    asio::awaitable<void> startOnStrand();
    asio::awaitable<Wait> waitUntilHealthy(std::shared_ptr<ChildProcess> child);
    std::shared_ptr<ChildProcess> launch();
    OllamaClient healthClient(std::chrono::milliseconds timeout) const;
    asio::awaitable<bool> isHealthyOnStrand();
    asio::awaitable<void> stopOnStrand();
    asio::awaitable<std::string> diagnosticDetailOnStrand(std::exception_ptr error);
    asio::awaitable<std::string> outputTailOnStrand();
    asio::awaitable<int> launchAttemptsOnStrand();
    void stopNow();
    static void readOutput(std::shared_ptr<asio::posix::stream_descriptor> pipe, std::weak_ptr<Output> output,
        Strand strand);

    Strand strand_;
    const ManagedOllamaConfiguration configuration_;
    std::atomic<int> port_;
    const std::shared_ptr<LoopbackHttpSession> session_;
    const HealthWait healthWait_;

    // Strand-owned.
    std::shared_ptr<ChildProcess> process_;
    std::shared_ptr<asio::posix::stream_descriptor> outputPipe_;
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    int launchAttempts_ = 0;
    // Launches that only moved the server off a port another process held.
    int portMoves_ = 0;
    std::shared_ptr<Start> starting_;
};

} // namespace hushnote
