/*
 * Starts, watches and stops a private Ollama server child process. Each public call is re-spawned
 * on the strand, so process_, the output buffers and the start bookkeeping are only touched there.
 * ensureStarted shares one start among concurrent callers. startOnStrand launches the process with
 * its output piped into a UTF-8 tail, then waitUntilHealthy checks who owns the port and polls the
 * version endpoint. The server moves to a new port when another process answers on its own, up to
 * a fixed number of moves.
 */
#include "HushnoteCore/ManagedOllamaServer.h"

#include "HushnoteCore/LoopbackPort.h"
#include "HushnoteCore/ManagedOllamaServerError.h"
#include "HushnoteCore/UnicodeText.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace hushnote {

namespace {

using Kind = ManagedOllamaServerError::Kind;

// Ports tried in one start before the server is reported as unable to listen.
constexpr int kMaximumPortMoves = 3;

bool isExecutableFile(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Bytes at the end of `data` that begin a UTF-8 sequence the chunk cut short.
std::size_t incompleteSuffix(std::string_view data)
{
    // A UTF-8 sequence is at most four bytes, so only the last three bytes can start a sequence
    // that is cut short.
    const std::size_t look = std::min<std::size_t>(3, data.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(data[data.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        // For example, data ending in 0xE2 0x82: the first byte back is a continuation byte, the
        // second starts a three-byte sequence, and 3 > 2 gives 2. A full sequence gives length ==
        // back, so the result is 0.
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

ManagedOllamaServer::ManagedOllamaServer(Executor executor, ManagedOllamaConfiguration configuration,
    std::shared_ptr<LoopbackHttpSession> session, HealthWait healthWait)
    : strand_(asio::make_strand(std::move(executor)))
    , configuration_(std::move(configuration))
    , port_(configuration_.port)
    , session_(std::move(session))
    , healthWait_(std::move(healthWait))
{
}

// Only terminates the child and asks for the pipe to be closed; nothing here waits for the process
// to exit.
ManagedOllamaServer::~ManagedOllamaServer()
{
    if (process_) {
        process_->terminate();
    }
    if (outputPipe_) {
        // The reader's handlers run on the strand; close there.
        asio::post(strand_, [pipe = outputPipe_] { pipe->close(); });
    }
}

ManagedOllamaConfiguration ManagedOllamaServer::configuration() const
{
    auto current = configuration_;
    // port_ is atomic and can change when the server moves, so it is read fresh over the stored
    // value.
    current.port = port_.load();
    return current;
}

OllamaClient ManagedOllamaServer::client() const { return OllamaClient(configuration().baseURL(), session_); }

OllamaClient ManagedOllamaServer::healthClient(std::chrono::milliseconds timeout) const
{
    OllamaTimeouts timeouts;
    timeouts.request = timeout;
    return OllamaClient(configuration().baseURL(), session_, timeouts);
}

asio::awaitable<void> ManagedOllamaServer::ensureStarted()
{
    co_await asio::co_spawn(strand_, ensureStartedOnStrand(), asio::use_awaitable);
}

asio::awaitable<bool> ManagedOllamaServer::isHealthy()
{
    co_return co_await asio::co_spawn(strand_, isHealthyOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> ManagedOllamaServer::stop()
{
    co_await asio::co_spawn(strand_, stopOnStrand(), asio::use_awaitable);
}

asio::awaitable<std::string> ManagedOllamaServer::diagnosticDetail(std::exception_ptr error)
{
    co_return co_await asio::co_spawn(strand_, diagnosticDetailOnStrand(error), asio::use_awaitable);
}

asio::awaitable<std::string> ManagedOllamaServer::outputTail()
{
    co_return co_await asio::co_spawn(strand_, outputTailOnStrand(), asio::use_awaitable);
}

asio::awaitable<int> ManagedOllamaServer::launchAttempts()
{
    co_return co_await asio::co_spawn(strand_, launchAttemptsOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> ManagedOllamaServer::ensureStartedOnStrand()
{
    // A second start while one waits for health would stop the starting server and relaunch,
    // and the first wait would then stop the second: both would fail.
    if (const auto inFlight = starting_) {
        if (!inFlight->finished) {
            // Waits until the first starter's done.cancel() wakes this caller; as_tuple keeps the
            // wakeup's error code from being thrown.
            co_await inFlight->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        // Woken while the start is still unfinished means this caller's own wait was cancelled.
        if (!inFlight->finished) {
            throw std::system_error(asio::error::operation_aborted);
        }
        if (inFlight->error) {
            std::rethrow_exception(inFlight->error);
        }
        co_return;
    }
    const auto start = std::make_shared<Start>(strand_);
    starting_ = start;
    try {
        // A new start happens when there is no process, when it has exited, or when it no longer
        // answers the version call.
        if (!process_ || !process_->isRunning() || !co_await isHealthyOnStrand()) {
            co_await startOnStrand();
        }
    } catch (...) {
        start->error = std::current_exception();
    }
    start->finished = true;
    // Wakes every caller waiting in the branch above; they then read finished and error.
    start->done.cancel();
    if (starting_ == start) {
        starting_.reset();
    }
    if (start->error) {
        std::rethrow_exception(start->error);
    }
}

std::shared_ptr<ChildProcess> ManagedOllamaServer::launch()
{
    ChildProcess::Options options;
    options.executable = configuration_.executableURL;
    options.arguments = {"serve"};
    options.environment = configuration().environment(currentEnvironment());

    // Output from an earlier process is dropped so the tail describes only this launch.
    output_->tail.clear();
    output_->pending.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw ManagedOllamaServerError(Kind::failedToStart);
    }
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(strand_, fds[0]);
    options.outputDescriptor = fds[1];
    // Reading starts before launch; the parent closes the write end just below, so the reader sees
    // end of file once the child and any process it leaves holding the pipe have closed it.
    readOutput(pipe, output_, strand_);
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::launch(options);
    } catch (const std::exception&) {
        // The platform's reason is not passed on.
    }
    ::close(fds[1]);
    if (!child) {
        pipe->close();
        throw ManagedOllamaServerError(Kind::failedToStart);
    }
    // Only successful launches count toward launchAttempts_.
    ++launchAttempts_;
    process_ = child;
    outputPipe_ = pipe;
    return child;
}

asio::awaitable<void> ManagedOllamaServer::startOnStrand()
{
    stopNow();
    // Launches caused by port moves do not count: after one unhealthy launch a second start may
    // relaunch, since 1 − 0 is not above 1, but a third start fails once two launches have been
    // made.
    if (launchAttempts_ - portMoves_ > 1) {
        throw ManagedOllamaServerError(Kind::restartLimitReached);
    }
    if (!isExecutableFile(configuration_.executableURL)) {
        throw ManagedOllamaServerError(Kind::binaryMissing);
    }
    std::filesystem::create_directories(configuration_.modelsDirectory);
    std::filesystem::create_directories(configuration_.homeDirectory);

    for (int moves = 0;; ++moves) {
        // A port that is already taken is replaced without launching; after kMaximumPortMoves such
        // replacements the launch is tried anyway.
        if (!LoopbackPort::isFree(port_.load()) && moves < kMaximumPortMoves) {
            // Taken before we even launch: move at once rather than launch a server that cannot bind.
            port_ = healthWait_.pickPort ? healthWait_.pickPort() : ManagedOllamaConfiguration::randomPort();
            continue;
        }
        const auto child = launch();
        // healthy ends the start; failed stops the child and reports it unhealthy; foreignListener
        // counts a port move and retries on a new port, until the moves run out.
        switch (co_await waitUntilHealthy(child)) {
        case Wait::healthy: co_return;
        case Wait::failed:
            stopNow();
            throw ManagedOllamaServerError(Kind::unhealthy);
        case Wait::foreignListener:
            // Another process answers on our port: it must never see a prompt. Our server
            // could not bind (or will not get the connections); try elsewhere.
            stopNow();
            ++portMoves_;
            if (moves + 1 >= kMaximumPortMoves) {
                throw ManagedOllamaServerError(Kind::portUnavailable);
            }
            port_ = healthWait_.pickPort ? healthWait_.pickPort() : ManagedOllamaConfiguration::randomPort();
            break;
        }
    }
}

asio::awaitable<ManagedOllamaServer::Wait> ManagedOllamaServer::waitUntilHealthy(std::shared_ptr<ChildProcess> child)
{
    // The deadline covers the whole wait, including the time before the server is listening.
    const auto deadline = std::chrono::steady_clock::now() + healthWait_.total;
    const int port = port_.load();
    bool owned = false;
    // An attempt is one version call; looking for the listener until there is one only
    // spends the total.
    for (int attempt = 0; attempt < healthWait_.attempts;) {
        // Stopped meanwhile, or a server that already died: waiting on would only delay the
        // fallback.
        if (process_ != child) {
            co_return Wait::failed;
        }
        // Ownership is checked until the port is first seen held by our process group; after that,
        // only health is polled.
        if (!owned) {
            switch (LoopbackPort::listener(port, child->pid())) {
            case LoopbackPort::Listener::foreign: co_return Wait::foreignListener;
            case LoopbackPort::Listener::ours: owned = true; break;
            case LoopbackPort::Listener::none: break;
            }
        }
        if (!child->isRunning()) {
            co_return Wait::failed;
        }
        const auto remaining
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining <= std::chrono::milliseconds::zero()) {
            co_return Wait::failed;
        }
        if (owned) {
            ++attempt;
            bool healthy = false;
            try {
                // Each call is capped by the time left, so the last attempt cannot run past the
                // deadline.
                co_await healthClient(std::min(healthWait_.request, remaining)).version();
                healthy = true;
            } catch (const std::system_error& error) {
                // Cancellation of the caller is passed on rather than treated as one more failed
                // attempt.
                if (error.code() == asio::error::operation_aborted) {
                    throw;
                }
            } catch (const std::exception&) {
                // Not answering yet.
            }
            if (healthy) {
                co_return Wait::healthy;
            }
        }
        co_await sleepFor(healthWait_.interval);
    }
    co_return Wait::failed;
}

asio::awaitable<bool> ManagedOllamaServer::isHealthyOnStrand()
{
    try {
        // Any exception, including cancellation, counts as not healthy here.
        co_await healthClient(healthWait_.request).version();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<void> ManagedOllamaServer::stopOnStrand()
{
    stopNow();
    co_return;
}

void ManagedOllamaServer::stopNow()
{
    // The pipe is closed first, so the reader ends before the process is signalled; calling this
    // again does nothing, since both pointers are reset.
    if (outputPipe_) {
        outputPipe_->close();
        outputPipe_.reset();
    }
    if (process_) {
        process_->terminate();
        process_.reset();
    }
}

asio::awaitable<std::string> ManagedOllamaServer::diagnosticDetailOnStrand(std::exception_ptr error)
{
    // The error's description comes first, followed by up to the last 12 non-empty output lines.
    const std::string description = describeError(error).description;
    std::vector<std::string> lines;
    const std::string& tail = output_->tail;
    std::size_t start = 0;
    while (start < tail.size()) {
        auto end = tail.find('\n', start);
        if (end == std::string::npos) {
            end = tail.size();
        }
        if (end > start) {
            lines.push_back(tail.substr(start, end - start));
        }
        start = end + 1;
    }
    std::string recent;
    const std::size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!recent.empty() || i > first) {
            recent += '\n';
        }
        recent += lines[i];
    }
    // If the output trims to nothing, only the description is returned.
    recent = trimWhitespace(recent);
    co_return recent.empty() ? description : description + "\n" + recent;
}

asio::awaitable<std::string> ManagedOllamaServer::outputTailOnStrand() { co_return output_->tail; }

asio::awaitable<int> ManagedOllamaServer::launchAttemptsOnStrand() { co_return launchAttempts_; }

void ManagedOllamaServer::readOutput(
    std::shared_ptr<asio::posix::stream_descriptor> pipe, std::weak_ptr<Output> output, Strand strand)
{
    // The buffer and the pipe are captured by the handler, so both stay alive while a read is
    // pending.
    auto buffer = std::make_shared<std::array<char, 4096>>();
    pipe->async_read_some(asio::buffer(*buffer),
        [pipe, buffer, output, strand](const std::error_code& error, std::size_t size) {
            // End of file, or the reader was removed.
            if (error) {
                return;
            }
            asio::post(strand, [output, chunk = std::string(buffer->data(), size)] {
                // Output is held weakly, so chunks that arrive after the server is gone are
                // dropped.
                if (auto live = output.lock()) {
                    appendOutput(live->tail, live->pending, chunk, kOutputTailLimit);
                }
            });
            readOutput(pipe, output, strand);
        });
}

void ManagedOllamaServer::appendOutput(std::string& tail, std::string& pending, std::string_view chunk, std::size_t limit)
{
    // Bytes held back from the last chunk go first, so a character split across two reads is
    // joined before it is checked.
    std::string data = pending + std::string(chunk);
    pending.clear();
    const std::size_t cut = incompleteSuffix(data);
    pending = data.substr(data.size() - cut);
    data.resize(data.size() - cut);
    // Invalid UTF-8 drops this chunk and the held-back bytes, so the stored tail only ever holds
    // valid text.
    if (!isValidUTF8(data)) {
        pending.clear();
        return;
    }
    tail += data;
    // The limit counts graphemes, not bytes; a tail over it keeps only the last `limit` graphemes.
    if (graphemeCount(tail) > limit) {
        tail = lastGraphemes(tail, limit);
    }
}

} // namespace hushnote
